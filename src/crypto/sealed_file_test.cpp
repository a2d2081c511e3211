#include "crypto/sealed_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/env_test_util.h"
#include "crypto/crypto.h"
#include "crypto/labels.h"

namespace varnox::crypto {
namespace {

using ::testing::StartsWith;

const std::string kDek(32, 'D');

std::string Sealed(std::string_view plaintext, std::string_view name = "a") {
  auto s = SealFile(kDek, plaintext, name);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : "";
}

// A file assembled by hand around body, with a correct unbound MAC for name.
std::string AssembleUnbound(std::string_view body, std::string_view name) {
  std::string f = std::string("VXENC3\0\x01", 8) + std::string(body);
  SecretBytes mac_key = DeriveKey(kDek, kLabelFileMAC, 32);
  return f + HMACSM3(mac_key.view(), std::string(name) + '\0' + f);
}

TEST(SealedFile, SizesAndRoundTrip) {
  for (size_t len : {0, 1, 15, 16, 17, 100, 4096}) {
    std::string pt(len, 'x');
    std::string s = Sealed(pt);
    EXPECT_EQ(s.size(), 8 + 16 + 16 * (len / 16 + 1) + 32) << len;
    EXPECT_EQ(s.substr(0, 8), std::string("VXENC3\0\x01", 8));
    auto back = OpenFile(kDek, s, "a");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, pt);
  }
  EXPECT_EQ(Sealed("").size(), 72u);
}

TEST(SealedFile, MacLayoutIsNameNulThenFileBytes) {
  std::string s = Sealed("content", "objects/ab");
  SecretBytes mac_key = DeriveKey(kDek, kLabelFileMAC, 32);
  std::string covered = s.substr(0, s.size() - 32);
  EXPECT_EQ(s.substr(s.size() - 32), HMACSM3(mac_key.view(), "objects/ab" + std::string(1, '\0') + covered));
  auto b = SealFileBound(kDek, "content", "n", "proj");
  ASSERT_TRUE(b);
  covered = b->substr(0, b->size() - 32);
  EXPECT_EQ(b->substr(b->size() - 32), HMACSM3(mac_key.view(), std::string("n\0proj\0", 7) + covered));
}

TEST(SealedFile, FreshIV) {
  std::string a = Sealed("same"), b = Sealed("same");
  EXPECT_NE(a, b);
  EXPECT_EQ(*OpenFile(kDek, a, "a"), "same");
  EXPECT_EQ(*OpenFile(kDek, b, "a"), "same");
}

TEST(SealedFile, SealRefusesShortKey) {
  for (size_t n : {0, 16, 31, 33}) {
    std::string key(n, 'k');
    auto a = SealFile(key, "x", "a");
    auto b = SealFileBound(key, "x", "a", "p");
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(a.error().message(), "crypto: DEK 必须为 32 字节");
    EXPECT_EQ(b.error().message(), "crypto: DEK 必须为 32 字节");
  }
}

TEST(SealedFile, OpenStructuralErrors) {
  std::string good = Sealed("");
  std::string other_magic = good;
  other_magic.replace(0, 6, "VXKEY3");
  std::string nul = good;
  nul[6] = 'x';
  std::string v2 = good;
  v2[7] = 2;
  struct Case {
    std::string name, data;
    const Error* sentinel;
    std::string text;
  };
  Case cases[] = {
      {"71 zero bytes", std::string(71, '\0'), &ErrShort, ""},
      {"valid file cut to 71", good.substr(0, 71), &ErrShort, ""},
      {"empty", "", &ErrShort, ""},
      {"72 bytes, other magic", other_magic, &ErrMagic, ""},
      {"byte 6 not zero", nul, &ErrMagic, ""},
      {"version 2", v2, nullptr, "crypto: 不支持的文件封版本 2"},
  };
  for (auto& c : cases) {
    auto r = OpenFile(kDek, c.data, "a");
    ASSERT_FALSE(r) << c.name;
    if (c.sentinel)
      EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.name << ": " << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST(SealedFile, NameBindingAndKeyAreAuthenticated) {
  std::string unbound = Sealed("secret", "a");
  auto bound = SealFileBound(kDek, "secret", "a", "p1");
  auto empty_name = SealFile(kDek, "secret", "");
  ASSERT_TRUE(bound && empty_name);
  struct Case {
    std::string name;
    Result<std::string> got;
  };
  Case cases[] = {
      {"unbound opened bound", OpenFileBound(kDek, unbound, "a", "p1")},
      {"unbound opened bound to empty", OpenFileBound(kDek, unbound, "a", "")},
      {"unbound under another name", OpenFile(kDek, unbound, "b")},
      {"unbound under a name with a NUL", OpenFile(kDek, unbound, std::string("a\0", 2))},
      {"bound to p1 opened bound to p2", OpenFileBound(kDek, *bound, "a", "p2")},
      {"bound opened unbound", OpenFile(kDek, *bound, "a")},
      {"bound under another name", OpenFileBound(kDek, *bound, "b", "p1")},
      {"empty name opened bound with empty binding", OpenFileBound(kDek, *empty_name, "", "")},
      {"wrong key", OpenFile(std::string(32, 'X'), unbound, "a")},
      {"16-byte key", OpenFile(std::string(16, 'D'), unbound, "a")},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(Is(c.got.error(), ErrMAC)) << c.name << ": " << c.got.error().message();
  }
  EXPECT_EQ(*OpenFileBound(kDek, *bound, "a", "p1"), "secret");
  EXPECT_EQ(*OpenFile(kDek, *empty_name, ""), "secret");
}

TEST(SealedFile, EveryChangedByteIsCaught) {
  std::string good = Sealed("twenty bytes of text");
  for (size_t i = 0; i < good.size(); i++) {
    std::string f = good;
    f[i] ^= 0x20;
    auto r = OpenFile(kDek, f, "a");
    ASSERT_FALSE(r) << i;
    if (i <= 6)
      EXPECT_TRUE(Is(r.error(), ErrMagic)) << i;
    else if (i == 7)
      EXPECT_EQ(r.error().message(), "crypto: 不支持的文件封版本 33");
    else
      EXPECT_TRUE(Is(r.error(), ErrMAC)) << i;
  }
}

TEST(SealedFile, BodyErrorsBehindAValidMAC) {
  // A body whose single block decrypts to a final byte 0x00: invalid padding, always.
  SecretBytes k16 = DeriveKey(kDek, kLabelSM4Key, 16);
  std::string iv(16, '\x33'), block(16, '\0'), ct(16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx, EVP_sm4_cbc(), k16.data(), reinterpret_cast<const uint8_t*>(iv.data()), nullptr),
            1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(ct.data()), &n,
                              reinterpret_cast<const uint8_t*>(block.data()), 16),
            1);
  EVP_CIPHER_CTX_free(ctx);
  for (std::string body : {iv + ct, iv + ct + "x"}) {
    auto r = OpenFile(kDek, AssembleUnbound(body, "a"), "a");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("crypto: sm4 decrypt rc="));
    EXPECT_FALSE(Is(r.error(), ErrMAC));
  }
}

TEST(OpenFileAny, CandidatesInOrder) {
  std::string unbound_new = Sealed("manifest", "new");
  auto bound_new = SealFileBound(kDek, "manifest", "new", "proj");
  auto bound_old = SealFileBound(kDek, "old manifest", "old", "proj");
  ASSERT_TRUE(bound_new && bound_old);
  std::vector<std::string> names = {"old", "new"};
  EXPECT_EQ(*OpenFileAnyCandidates(kDek, unbound_new, names, "proj"), "manifest");
  EXPECT_EQ(*OpenFileAnyCandidates(kDek, *bound_new, names, "proj"), "manifest");
  EXPECT_EQ(*OpenFileAnyCandidates(kDek, *bound_old, names, "proj"), "old manifest");
  EXPECT_EQ(*OpenFileAny(kDek, *bound_new, "new", "proj"), "manifest");
  EXPECT_EQ(*OpenFileAny(kDek, unbound_new, "new", "other"), "manifest");

  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> names;
    std::string binding;
    const Error* sentinel;
  };
  Case cases[] = {
      // An empty list never looks at the data, however short.
      {"empty list", "x", {}, "proj", &ErrMAC},
      {"no name fits", unbound_new, {"old", "other"}, "proj", &ErrMAC},
      {"wrong binding", *bound_new, {"new"}, "elsewhere", &ErrMAC},
      {"too short: the bound attempt's error", "short", {"new"}, "proj", &ErrShort},
  };
  for (auto& c : cases) {
    auto r = OpenFileAnyCandidates(kDek, c.data, c.names, c.binding);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.sentinel)) << c.name << ": " << r.error().message();
  }
}

// A source over bytes that hands out short, uneven pieces, as a file read may.
ReadAt SourceOf(const std::string& bytes) {
  return [&bytes](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
    if (off >= bytes.size()) return size_t{0};
    size_t n = std::min<size_t>({cap, bytes.size() - off, 1 + (off * 7919 % 300000)});
    std::memcpy(buf, bytes.data() + off, n);
    return n;
  };
}

// The streaming forms write and read the very format of the whole-buffer ones, at sizes
// around the block and the piece boundaries.
TEST(SealedFileStream, SameFormatAsTheWholeBufferForms) {
  for (size_t size : {size_t{0}, size_t{15}, size_t{16}, size_t{17}, kStreamPiece - 1, kStreamPiece, kStreamPiece + 1,
                      3 * kStreamPiece + 5}) {
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 + i / 977);
    std::string sealed;
    auto sum = SealFileBoundStream(kDek, SourceOf(plain), "dir/f.c", "proj", [&](std::string_view p) {
      sealed += p;
      return Ok();
    });
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(*sum, SM3(plain)) << size;
    EXPECT_EQ(sealed.size(), kSealedFileMinSize + size / 16 * 16) << size;
    auto opened = OpenFileBound(kDek, sealed, "dir/f.c", "proj");
    ASSERT_TRUE(opened) << size;
    EXPECT_TRUE(*opened == plain) << size;

    auto whole = SealFileBound(kDek, plain, "dir/f.c", "proj");
    ASSERT_TRUE(whole);
    std::string back;
    auto st = OpenFileAnyCandidatesStream(kDek, SourceOf(*whole), whole->size(), {"x", "dir/f.c"}, "proj",
                                          [&](std::string_view p) {
                                            back += p;
                                            return Ok();
                                          });
    ASSERT_TRUE(st) << size << ": " << st.error().message();
    EXPECT_TRUE(back == plain) << size;
  }
}

TEST(SealedFileStream, OpenRefusesWhatTheWholeBufferFormRefuses) {
  std::string plain(2 * kStreamPiece + 100, 'p');
  std::string bound = *SealFileBound(kDek, plain, "a", "proj");
  std::string unbound = *SealFile(kDek, plain, "b");
  auto open = [&](const std::string& sealed, std::vector<std::string> names, std::string* got = nullptr) {
    std::string out;
    auto st =
        OpenFileAnyCandidatesStream(kDek, SourceOf(sealed), sealed.size(), names, "proj", [&](std::string_view p) {
          out += p;
          return Ok();
        });
    if (got) *got = out;
    return st ? std::string("ok") : st.error().message();
  };
  std::string got;
  EXPECT_EQ(open(unbound, {"a", "b"}, &got), "ok");  // the older unbound form still opens
  EXPECT_TRUE(got == plain);
  EXPECT_EQ(open(bound, {"b"}, &got), ErrMAC.message());
  EXPECT_TRUE(got.empty());  // nothing goes out before the MAC holds
  std::string changed = bound;
  changed[kStreamPiece + 3] ^= 1;
  EXPECT_EQ(open(changed, {"a"}, &got), ErrMAC.message());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(open(bound.substr(0, 71), {"a"}), ErrShort.message());
  EXPECT_EQ(open("XXENC3" + bound.substr(6), {"a"}), ErrMagic.message());
  EXPECT_EQ(open(bound, {}), ErrMAC.message());

  // A file swapped between the two reads fails at the end; what went out is to be dropped.
  std::string other = *SealFileBound(kDek, std::string(plain.size(), 'q'), "a", "proj");
  bool second = false, wrote = false;
  ReadAt flipping = [&](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
    if (off == 8) second = true;  // the second read starts at the iv
    const std::string& from = second && off > kStreamPiece ? other : bound;
    size_t n = std::min<size_t>(cap, from.size() - off);
    std::memcpy(buf, from.data() + off, n);
    return n;
  };
  auto st = OpenFileAnyCandidatesStream(kDek, flipping, bound.size(), {"a"}, "proj", [&](std::string_view) {
    wrote = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(st.error().message(), ErrMAC.message());
}

// Without a binding: the unbound form of SealFile and OpenFile, in pieces.
TEST(SealedFileStream, UnboundFormAsSealFileAndOpenFile) {
  std::string plain(kStreamPiece + 40, 'u');
  std::string sealed;
  FileSealer sealer(kDek, "vault-backup", std::nullopt, [&](std::string_view p) {
    sealed += p;
    return Ok();
  });
  ASSERT_TRUE(sealer.Add(std::string_view(plain).substr(0, 7)));
  ASSERT_TRUE(sealer.Add(std::string_view(plain).substr(7)));
  auto sum = sealer.Finish();
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, SM3(plain));
  auto opened = OpenFile(kDek, sealed, "vault-backup");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(*opened == plain);
  auto open = [&](const std::string& file) {
    std::string out;
    auto st = OpenFileAnyCandidatesStream(kDek, SourceOf(file), file.size(), {"vault-backup"}, std::nullopt,
                                          [&](std::string_view p) {
                                            out += p;
                                            return Ok();
                                          });
    return st ? out : "error: " + st.error().message();
  };
  EXPECT_TRUE(open(*SealFile(kDek, plain, "vault-backup")) == plain);
  // The bound form does not open where only the unbound one may, as with OpenFile.
  std::string bound = *SealFileBound(kDek, plain, "vault-backup", "");
  EXPECT_FALSE(OpenFile(kDek, bound, "vault-backup"));
  EXPECT_EQ(open(bound), "error: " + ErrMAC.message());
}

// The sealed form of plain under the iv a streamed seal drew, made in one go by OpenSSL
// itself: the magic, the iv, SM4-CBC with PKCS#7 padding and the HMAC-SM3 over the name,
// the binding and everything before the tag.
std::string SealedWithIV(std::string_view plain, std::string_view iv, std::string_view name,
                         std::optional<std::string_view> binding) {
  SecretBytes k16 = DeriveKey(kDek, kLabelSM4Key, 16);
  std::string ct(plain.size() + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx, EVP_sm4_cbc(), k16.data(), reinterpret_cast<const uint8_t*>(iv.data()), nullptr),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(ct.data()), &n1,
                              reinterpret_cast<const uint8_t*>(plain.data()), static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(ct.data()) + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  ct.resize(static_cast<size_t>(n1 + n2));
  std::string f = std::string("VXENC3\0\x01", 8) + std::string(iv) + ct;
  SecretBytes mac_key = DeriveKey(kDek, kLabelFileMAC, 32);
  std::string covered = std::string(name) + '\0';
  if (binding) covered += std::string(*binding) + '\0';
  return f + HMACSM3(mac_key.view(), covered + f);
}

// One streamed seal: the bytes and the length of every piece handed out.
struct StreamedSeal {
  std::string bytes;
  std::vector<size_t> pieces;
  std::string error;
};

StreamedSeal SealStreamed(const ReadAt& src, size_t fail_at_piece = SIZE_MAX) {
  StreamedSeal r;
  auto sum = SealFileBoundStream(kDek, src, "dir/f.c", "proj", [&](std::string_view p) -> Status {
    if (r.pieces.size() == fail_at_piece) return Fail("sink full");
    r.bytes += p;
    r.pieces.push_back(p.size());
    return Ok();
  });
  if (!sum) r.error = sum.error().message();
  return r;
}

// The seal on threads hands out the very bytes, in the very pieces, of the one-thread run,
// and both are the whole-buffer form under the same iv; the short, uneven reads of SourceOf
// leave tails of every length between pieces.
TEST(SealedFileStream, ThreadedSealIsTheOneThreadForm) {
  testutil::ScopedEnv env;
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, kStreamPiece - 17, kStreamPiece - 1,
                      kStreamPiece, kStreamPiece + 1, kStreamPiece + 16, 2 * kStreamPiece + 7, 5 * kStreamPiece + 33}) {
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 131 + i / 977);
    for (const char* jobs : {"1", "8"}) {
      env.Set("VARNOX_JOBS", jobs);
      for (bool even : {true, false}) {
        ReadAt whole = [&](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
          size_t n = std::min<size_t>(cap, plain.size() - std::min<uint64_t>(off, plain.size()));
          std::memcpy(buf, plain.data() + off, n);
          return n;
        };
        StreamedSeal got = SealStreamed(even ? whole : SourceOf(plain));
        ASSERT_EQ(got.error, "") << size;
        ASSERT_GE(got.bytes.size(), kSealedFileMinSize);
        std::string iv = got.bytes.substr(8, 16);
        EXPECT_TRUE(got.bytes == SealedWithIV(plain, iv, "dir/f.c", "proj")) << size << " jobs " << jobs;
        // head, one piece per read that gave bytes, the padded last block, the tag
        EXPECT_EQ(got.pieces.front(), 24u);
        EXPECT_EQ(got.pieces[got.pieces.size() - 2], 16u);
        EXPECT_EQ(got.pieces.back(), 32u);
        if (even) {
          EXPECT_EQ(got.pieces.size(), 3 + (size + kStreamPiece - 1) / kStreamPiece) << size;
          std::string unbound;
          ASSERT_TRUE(SealFileStream(kDek, whole, "backup", [&](std::string_view p) {
            unbound += p;
            return Ok();
          }));
          EXPECT_TRUE(unbound == SealedWithIV(plain, unbound.substr(8, 16), "backup", std::nullopt)) << size;
        }
      }
    }
  }
}

// A failing read or a failing sink stops the threaded seal exactly where one thread stops:
// the same error, and the same pieces handed out before it (none after a failed first read).
TEST(SealedFileStream, FailuresStopWhereOneThreadStops) {
  testutil::ScopedEnv env;
  std::string plain(6 * kStreamPiece + 100, 'z');
  struct Case {
    std::string name;
    uint64_t read_fails_at;  // offset from which reads fail
    size_t sink_fails_at;    // index of the first piece the sink refuses
    std::string error;
    size_t pieces;  // handed out before the failure
  };
  const uint64_t P = kStreamPiece;
  Case cases[] = {
      {"first read", 0, SIZE_MAX, "read failed", 0},
      {"third read", 2 * P, SIZE_MAX, "read failed", 3},
      {"end of file read", plain.size(), SIZE_MAX, "read failed", 8},
      {"head refused", UINT64_MAX, 0, "sink full", 0},
      {"fourth piece refused", UINT64_MAX, 4, "sink full", 4},
      {"tag refused", UINT64_MAX, 9, "sink full", 9},
      {"sink before a later read", 5 * P, 2, "sink full", 2},
  };
  for (const auto& c : cases) {
    std::vector<size_t> pieces[2];
    for (int j = 0; j < 2; ++j) {
      env.Set("VARNOX_JOBS", j == 0 ? "1" : "8");
      ReadAt src = [&](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
        if (off >= c.read_fails_at) return Fail("read failed");
        size_t n = std::min<size_t>(cap, plain.size() - std::min<uint64_t>(off, plain.size()));
        std::memcpy(buf, plain.data() + off, n);
        return n;
      };
      StreamedSeal got = SealStreamed(src, c.sink_fails_at);
      EXPECT_EQ(got.error, c.error) << c.name;
      EXPECT_EQ(got.pieces.size(), c.pieces) << c.name;
      pieces[j] = got.pieces;
    }
    EXPECT_EQ(pieces[0], pieces[1]) << c.name;
  }
  // A key of the wrong size is refused as the first piece reaches the sealer.
  auto bad = SealFileBoundStream("short", SourceOf(plain), "a", "proj", [](std::string_view) { return Ok(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "crypto: DEK 必须为 32 字节");
}

// The one-read digest says what the two-read streamed open hands out, and refuses with the
// very error the streamed open gives: every candidate form, sizes around the pieces, and
// damage in each part of the file.
TEST(SealedFileStream, DigestAgreesWithTheStreamedOpen) {
  testutil::ScopedEnv env;
  auto streamed = [](const std::string& file, const std::vector<std::string>& names,
                     std::optional<std::string_view> binding) {
    SM3Stream d;
    auto st = OpenFileAnyCandidatesStream(kDek, SourceOf(file), file.size(), names, binding, [&](std::string_view p) {
      d.Update(p);
      return Ok();
    });
    return st ? d.Finish() : "error: " + st.error().message();
  };
  auto digest = [](const std::string& file, const std::vector<std::string>& names,
                   std::optional<std::string_view> binding) {
    auto r = OpenFileAnyCandidatesDigest(kDek, SourceOf(file), file.size(), names, binding);
    return r ? *r : "error: " + r.error().message();
  };
  for (const char* jobs : {"1", "8"}) {
    env.Set("VARNOX_JOBS", jobs);
    for (size_t size :
         {size_t{0}, size_t{16}, kStreamPiece - 24, kStreamPiece - 8, kStreamPiece, 3 * kStreamPiece + 5}) {
      std::string plain(size, 'k');
      std::string bound = *SealFileBound(kDek, plain, "b", "proj");
      std::string unbound = *SealFile(kDek, plain, "b");
      EXPECT_EQ(digest(bound, {"a", "b"}, "proj"), SM3(plain)) << size;
      EXPECT_EQ(digest(unbound, {"b"}, "proj"), SM3(plain)) << size;
      EXPECT_EQ(digest(unbound, {"b"}, std::nullopt), SM3(plain)) << size;
    }
    std::string plain(2 * kStreamPiece + 100, 'p');
    std::string bound = *SealFileBound(kDek, plain, "a", "proj");
    auto flip = [&](size_t at) {
      std::string f = bound;
      f[at] ^= 1;
      return f;
    };
    // The last block of the body decrypting to bad padding behind a valid MAC.
    std::string badPad = AssembleUnbound(bound.substr(8, 16) + std::string(48, '\x5a'), "a");
    struct Case {
      std::string name;
      std::string file;
      std::vector<std::string> names;
      std::optional<std::string> binding;
    };
    Case cases[] = {
        {"wrong name", bound, {"b"}, "proj"},
        {"no names", bound, {}, "proj"},
        {"bound without a binding", bound, {"a"}, std::nullopt},
        {"magic", flip(1), {"a"}, "proj"},
        {"version", flip(7), {"a"}, "proj"},
        {"iv", flip(10), {"a"}, "proj"},
        {"first piece", flip(100), {"a"}, "proj"},
        {"across pieces", flip(kStreamPiece + 30), {"a"}, "proj"},
        {"last block", flip(bound.size() - 40), {"a"}, "proj"},
        {"tag", flip(bound.size() - 1), {"a"}, "proj"},
        {"short", bound.substr(0, 71), {"a"}, "proj"},
        {"cut off", bound.substr(0, bound.size() - 5), {"a"}, "proj"},
        {"body not whole blocks", AssembleUnbound(std::string(41, 'x'), "a"), {"a"}, "proj"},
        {"bad padding", badPad, {"a"}, "proj"},
    };
    for (const auto& c : cases) {
      std::optional<std::string_view> b;
      if (c.binding) b = *c.binding;
      std::string want = streamed(c.file, c.names, b);
      EXPECT_THAT(want, StartsWith("error: ")) << c.name;
      EXPECT_EQ(digest(c.file, c.names, b), want) << c.name;
    }
  }
  // A read failure comes out as itself.
  std::string sealed = *SealFileBound(kDek, std::string(3 * kStreamPiece, 'r'), "a", "proj");
  ReadAt failing = [&](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
    if (off > 2 * kStreamPiece) return Fail("read failed");
    return SourceOf(sealed)(off, buf, cap);
  };
  auto r = OpenFileAnyCandidatesDigest(kDek, failing, sealed.size(), {"a"}, "proj");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read failed");
}

}  // namespace
}  // namespace varnox::crypto
