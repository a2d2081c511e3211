#include "crypto/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "base/encoding.h"
#include "crypto/labels.h"
#include "crypto/openssl_cli_test_util.h"
#include "crypto/vx.h"

namespace varnox::crypto {
namespace {

using testing::CliHexToBytes;
using testing::Openssl;
using ::testing::StartsWith;

std::string Unhex(std::string_view h) { return *HexDecode(h); }
std::string Hex(const SecretBytes& b) { return HexEncode(b.view()); }

// Raw SM4-CBC without padding, straight from EVP, for crafting ciphertexts.
std::string RawSm4Cbc(std::string_view key16, std::string_view iv, std::string_view blocks, bool enc = true) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(blocks.size(), '\0');
  int n = 0;
  EXPECT_EQ(EVP_CipherInit_ex2(ctx, EVP_sm4_cbc(), reinterpret_cast<const uint8_t*>(key16.data()),
                               reinterpret_cast<const uint8_t*>(iv.data()), enc, nullptr),
            1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, reinterpret_cast<uint8_t*>(out.data()), &n,
                             reinterpret_cast<const uint8_t*>(blocks.data()), static_cast<int>(blocks.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(SM3, StandardVectors) {
  struct Case {
    std::string input;
    const char* digest;
  };
  std::string abcd16;
  for (int i = 0; i < 16; i++) abcd16 += "abcd";
  Case cases[] = {
      // GB/T 32905 examples 1 and 2.
      {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
      {abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
      {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
  };
  for (auto& c : cases) EXPECT_EQ(HexEncode(SM3(c.input)), c.digest) << c.input;
}

TEST(HMACSM3, MatchesOpensslMac) {
  struct Case {
    std::string key;
    std::string message;
  };
  Case cases[] = {
      {"key", "abc"},
      {std::string(32, '\x11'), ""},
      {std::string(64, 'k'), "exactly one block of key"},
      {std::string(100, 'L'), "a key longer than a block is hashed first"},
      {"k", std::string(1000, 'm')},
  };
  for (auto& c : cases) {
    auto r = Openssl({"mac", "-digest", "SM3", "-macopt", "hexkey:" + HexEncode(c.key), "HMAC"}, c.message);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(HexEncode(HMACSM3(c.key, c.message)), HexEncode(CliHexToBytes(r.out)))
        << c.key.size() << " " << c.message.size();
  }
}

TEST(HMACSM3, EmptyKeyEqualsZeroBlockKey) {
  // HMAC pads the key with zeros to the block size, so an empty key and 64 zero bytes agree.
  EXPECT_EQ(HMACSM3("", "m"), HMACSM3(std::string(64, '\0'), "m"));
  EXPECT_NE(HMACSM3("", "m"), HMACSM3("", "n"));
}

TEST(DeriveKey, CounterBlocks) {
  const std::string secret = "the secret", label = "label-x";
  auto block = [&](char counter) { return SM3(label + std::string(1, counter) + secret); };
  EXPECT_TRUE(DeriveKey(secret, label, 0).empty());
  SecretBytes k32 = DeriveKey(secret, label, 32);
  SecretBytes k16 = DeriveKey(secret, label, 16);
  SecretBytes k33 = DeriveKey(secret, label, 33);
  EXPECT_EQ(k32.view(), block('\x01'));
  EXPECT_EQ(k16.view(), k32.view().substr(0, 16));
  ASSERT_EQ(k33.size(), 33u);
  EXPECT_EQ(k33.view().substr(0, 32), k32.view());
  EXPECT_EQ(k33.view()[32], block('\x02')[0]);
  // Label first, secret last: swapping them changes the key.
  EXPECT_NE(DeriveKey(label, secret, 32).view(), k32.view());
}

TEST(PBKDF2SM3, MatchesOpensslKdfAndFallback) {
  struct Case {
    std::string pass, salt;
    int64_t iters;
    size_t n;
  };
  Case cases[] = {
      {"pw", "salt", 1, 32},
      {"pw", "salt", 3, 40},  // not a multiple of 32
      {"passphrase", std::string(16, '\x07'), 1000, 64},
      {"p", "s", 2, 1},
      {"long passphrase with spaces", "NaCl", 7, 100},
  };
  for (auto& c : cases) {
    auto r = Openssl({"kdf", "-keylen", std::to_string(c.n), "-kdfopt", "digest:SM3", "-kdfopt",
                      "hexpass:" + HexEncode(c.pass), "-kdfopt", "hexsalt:" + HexEncode(c.salt), "-kdfopt",
                      "iter:" + std::to_string(c.iters), "PBKDF2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string want = HexEncode(CliHexToBytes(r.out));
    EXPECT_EQ(Hex(PBKDF2SM3(c.pass, c.salt, c.iters, c.n)), want) << c.n;
    EXPECT_EQ(Hex(PBKDF2SM3Fallback(c.pass, c.salt, c.iters, c.n)), want) << c.n;
  }
}

TEST(PBKDF2SM3, FallbackEqualsLibraryForEmptyInputs) {
  struct Case {
    std::string pass, salt;
    size_t n;
  };
  Case cases[] = {{"", "salt", 32}, {"pw", "", 33}, {"", "", 31}, {"pw", "salt", 64}};
  for (auto& c : cases) {
    SecretBytes lib = PBKDF2SM3(c.pass, c.salt, 5, c.n);
    ASSERT_EQ(lib.size(), c.n);
    EXPECT_EQ(Hex(lib), Hex(PBKDF2SM3Fallback(c.pass, c.salt, 5, c.n)));
  }
}

TEST(PBKDF2SM3, OutOfRangeArgumentsGiveEmpty) {
  EXPECT_TRUE(PBKDF2SM3("pw", "salt", 0, 32).empty());
  EXPECT_TRUE(PBKDF2SM3("pw", "salt", -1, 32).empty());
  EXPECT_TRUE(PBKDF2SM3("pw", "salt", 10, 0).empty());
  EXPECT_TRUE(PBKDF2SM3Fallback("pw", "salt", 0, 32).empty());
  EXPECT_TRUE(PBKDF2SM3Fallback("pw", "salt", 10, 0).empty());
}

TEST(ValidIters, Bounds) {
  struct Case {
    int64_t iters;
    bool valid;
  };
  Case cases[] = {
      {0, false}, {-1, false}, {1, true}, {210000, true}, {5000000, true}, {5000001, false}, {int64_t{1} << 40, false}};
  for (auto& c : cases) EXPECT_EQ(ValidIters(c.iters), c.valid) << c.iters;
}

TEST(Random, FillAndKey) {
  EXPECT_TRUE(RandomFill(nullptr, 0).has_value());
  auto a = RandomKey();
  auto b = RandomKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(a->view(), b->view());
}

TEST(Zero, ClearsAndIgnoresEmpty) {
  Zero(nullptr, 0);
  std::string empty;
  Zero(empty);
  std::string s = "secret";
  Zero(s);
  EXPECT_EQ(s, std::string(6, '\0'));
  SecretBytes k(std::string_view("key"));
  Zero(k);
  EXPECT_EQ(k.view(), std::string(3, '\0'));
}

TEST(MACEqual, Cases) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  std::string tag(32, 'T');
  std::string first = tag, last = tag;
  first[0] ^= 1;
  last[31] ^= 0x80;
  Case cases[] = {{tag, tag, true},   {"", "", true},          {tag, first, false},
                  {tag, last, false}, {tag, tag + "x", false}, {tag, tag.substr(0, 31), false},
                  {"", tag, false}};
  for (auto& c : cases) EXPECT_EQ(MACEqual(c.a, c.b), c.equal);
}

TEST(SM4Wrapper, StandardBlockThroughCbc) {
  // GB/T 32907 example: key = plaintext = 0123...3210. One CBC block under a zero IV is one
  // raw block, followed by the full padding block.
  std::string key = Unhex("0123456789abcdeffedcba9876543210");
  std::string iv(16, '\0');
  uint8_t out[32];
  size_t n = sizeof out;
  ASSERT_EQ(vx_sm4_cbc_enc(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(iv.data()),
                           reinterpret_cast<const uint8_t*>(key.data()), 16, out, &n),
            1);
  ASSERT_EQ(n, 32u);
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<char*>(out), 16)), "681edf34d206965e86b3e94f536e4246");
  // The same through EVP's ECB, as an independent check of the block function.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t block[32];
  int len = 0;
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx, EVP_sm4_ecb(), reinterpret_cast<const uint8_t*>(key.data()), nullptr, nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, block, &len, reinterpret_cast<const uint8_t*>(key.data()), 16), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(block), 16), std::string_view(reinterpret_cast<char*>(out), 16));
}

TEST(SM4Wrapper, MatchesOpensslPaddingForEveryTailLength) {
  std::string key(16, 'K'), iv(16, 'I');
  for (size_t len = 0; len <= 48; len++) {
    std::string pt(len, static_cast<char>('a' + len % 26));
    std::string padded = pt + std::string(16 - len % 16, static_cast<char>(16 - len % 16));
    std::string want = RawSm4Cbc(key, iv, padded);
    std::string out(want.size(), '\0');
    size_t n = out.size();
    ASSERT_EQ(vx_sm4_cbc_enc(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(iv.data()),
                             reinterpret_cast<const uint8_t*>(pt.data()), pt.size(),
                             reinterpret_cast<uint8_t*>(out.data()), &n),
              1);
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(HexEncode(out), HexEncode(want)) << len;
    // Too small an output buffer is refused, not overrun.
    size_t small = want.size() - 1;
    EXPECT_NE(vx_sm4_cbc_enc(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(iv.data()),
                             reinterpret_cast<const uint8_t*>(pt.data()), pt.size(),
                             reinterpret_cast<uint8_t*>(out.data()), &small),
              1);
  }
}

TEST(SM4Wrapper, PaddingCheck) {
  std::string key(16, 'K'), iv(16, 'I');
  struct Case {
    std::string last_block;  // plaintext of the final block as the decryptor sees it
    bool valid;
    size_t plain_len;
  };
  auto block = [](std::string head, size_t pad, char v) { return head + std::string(pad, v); };
  Case cases[] = {
      {block(std::string(15, 'x'), 1, '\x01'), true, 15}, {block("", 16, '\x10'), true, 0},
      {block(std::string(14, 'x'), 2, '\x02'), true, 14}, {block(std::string(15, 'x'), 1, '\x00'), false, 0},
      {block(std::string(15, 'x'), 1, '\x11'), false, 0}, {block(std::string(15, 'x'), 1, '\xff'), false, 0},
      {std::string(13, 'x') + "\x02\x03\x03", false, 0},  {std::string(13, 'x') + "\x03\x03\x03", true, 13},
      {"\x11" + std::string(15, '\x10'), false, 0},
  };
  for (auto& c : cases) {
    ASSERT_EQ(c.last_block.size(), 16u);
    std::string ct = RawSm4Cbc(key, iv, c.last_block);
    std::string out(16, '\0');
    size_t n = out.size();
    int rc = vx_sm4_cbc_dec(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(iv.data()),
                            reinterpret_cast<const uint8_t*>(ct.data()), ct.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &n);
    EXPECT_EQ(rc == 1, c.valid) << HexEncode(c.last_block);
    if (c.valid) {
      EXPECT_EQ(n, c.plain_len);
      EXPECT_EQ(out.substr(0, n), c.last_block.substr(0, n));
    }
  }
}

TEST(SM4Layer, Sizes) {
  struct Case {
    size_t plain, sealed;
  };
  Case cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {31, 48}, {32, 64}, {1000, 1024}};
  for (auto& c : cases) {
    std::string pt(c.plain, 'p');
    auto ct = SM4EncryptRaw("any length key", pt);
    ASSERT_TRUE(ct) << ct.error().message();
    EXPECT_EQ(ct->size(), c.sealed) << c.plain;
    auto back = SM4DecryptRaw("any length key", *ct);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, pt);
  }
}

TEST(SM4Layer, FreshIV) {
  auto a = SM4EncryptRaw("k", "same plaintext");
  auto b = SM4EncryptRaw("k", "same plaintext");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
  EXPECT_NE(*a, *b);
}

TEST(SM4Layer, KeyGoesThroughTheLabel) {
  // The block key is DeriveKey(key, label, 16), not the key itself.
  std::string key(32, 'k');
  auto ct = SM4EncryptRaw(key, "hello");
  ASSERT_TRUE(ct);
  SecretBytes k16 = DeriveKey(key, kLabelSM4Key, 16);
  std::string pt = RawSm4Cbc(k16.view(), ct->substr(0, 16), ct->substr(16), false);
  EXPECT_EQ(pt, "hello" + std::string(11, '\x0b'));
}

TEST(SM4Layer, DecryptErrors) {
  std::string key(32, 'k');
  SecretBytes k16 = DeriveKey(key, kLabelSM4Key, 16);
  std::string iv(16, '\x5a');
  // A block that decrypts to a final byte 0x00 under the derived key: never valid padding.
  std::string bad_pad = iv + RawSm4Cbc(k16.view(), iv, std::string(16, '\0'));
  auto good = SM4EncryptRaw(key, "0123456789abcdef");
  ASSERT_TRUE(good);
  struct Case {
    std::string name, data;
    bool is_short;
  };
  Case cases[] = {
      {"31 bytes", std::string(31, 'x'), true},           {"empty", "", true},
      {"16 bytes (IV only)", std::string(16, 'x'), true}, {"bad padding", bad_pad, false},
      {"33 bytes", good->substr(0, 33), false},           {"not a multiple of 16", good->substr(0, 40), false},
  };
  for (auto& c : cases) {
    auto r = SM4DecryptRaw(key, c.data);
    ASSERT_FALSE(r) << c.name;
    if (c.is_short) {
      EXPECT_TRUE(Is(r.error(), ErrShort)) << c.name;
    } else {
      EXPECT_FALSE(Is(r.error(), ErrShort)) << c.name;
      EXPECT_THAT(r.error().message(), StartsWith("crypto: sm4 decrypt rc=")) << c.name;
    }
  }
}

// Bodies of a MiB and more decrypt in pieces on the pool: the plaintext of one CBC pass over
// the whole body (OpenSSL's own), the padding checked once at the end, and the same error.
TEST(SM4Layer, LargeBodiesDecryptInPieces) {
  std::string key(32, 'k');
  SecretBytes k16 = DeriveKey(key, kLabelSM4Key, 16);
  for (size_t size : {size_t(1 << 20) - 17, size_t(1 << 20) - 16, size_t(1 << 20), size_t(1 << 20) + 5,
                      size_t(3 << 20) + 100, size_t(2 << 20) + (256 << 10) - 1}) {
    std::string pt(size, '\0');
    for (size_t i = 0; i < size; ++i) pt[i] = static_cast<char>((i * 131) ^ (i >> 9));
    auto ct = SM4EncryptRaw(key, pt);
    ASSERT_TRUE(ct);
    std::string whole = RawSm4Cbc(k16.view(), ct->substr(0, 16), ct->substr(16), false);
    auto back = SM4DecryptRaw(key, *ct);
    ASSERT_TRUE(back) << size << ": " << back.error().message();
    EXPECT_EQ(*back, pt) << size;
    EXPECT_EQ(*back, whole.substr(0, pt.size())) << size;
  }
  // A large body whose last block is no padding.
  std::string iv(16, '\x5a');
  std::string bad = iv + RawSm4Cbc(k16.view(), iv, std::string(2 << 20, '\0'));
  auto r = SM4DecryptRaw(key, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "crypto: sm4 decrypt rc=0");
}

TEST(SM3Stream, PiecesGiveTheDigestOfTheWhole) {
  std::string data(100000, 'x');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  for (size_t piece : {size_t(1), size_t(63), size_t(4096), data.size()}) {
    SM3Stream s;
    for (size_t off = 0; off < data.size(); off += piece) s.Update(std::string_view(data).substr(off, piece));
    EXPECT_EQ(s.Finish(), SM3(data)) << piece;
  }
  SM3Stream empty;
  EXPECT_EQ(HexEncode(empty.Finish()), "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
}

}  // namespace
}  // namespace varnox::crypto
