#include "crypto/sealed_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/secret.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"
#include "crypto/labels.h"
#include "crypto/vx.h"

namespace varnox::crypto {
namespace {

constexpr size_t kHeaderSize = 8;
constexpr size_t kMacSize = 32;

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// HMAC-SM3 over name 0x00 [binding 0x00] and the file bytes, without joining them.
std::string FileMAC(std::string_view dek, std::string_view name, std::optional<std::string_view> binding,
                    std::string_view file_bytes) {
  static const uint8_t kNul = 0;
  SecretBytes mac_key = DeriveKey(dek, kLabelFileMAC, 32);
  VxPart parts[5];
  size_t n = 0;
  parts[n++] = {Bytes(name), name.size()};
  parts[n++] = {&kNul, 1};
  if (binding) {
    parts[n++] = {Bytes(*binding), binding->size()};
    parts[n++] = {&kNul, 1};
  }
  parts[n++] = {Bytes(file_bytes), file_bytes.size()};
  std::string tag(kMacSize, '\0');
  if (vx_hmac_sm3_parts(mac_key.data(), mac_key.size(), parts, n, reinterpret_cast<uint8_t*>(tag.data())) != 1)
    internal::LibraryMissing("HMAC-SM3");
  return tag;
}

Result<std::string> Seal(std::string_view dek, std::string_view plaintext, std::string_view name,
                         std::optional<std::string_view> binding) {
  if (dek.size() != kKeySize) return Fail("crypto: DEK 必须为 32 字节");
  auto body = SM4EncryptRaw(dek, plaintext);
  if (!body) return Fail(body.error());
  std::string out;
  out.reserve(kHeaderSize + body->size() + kMacSize);
  out.append(kSealedFileMagic);
  out += '\0';
  out += '\x01';
  out.append(*body);
  out.append(FileMAC(dek, name, binding, out));
  return out;
}

Result<std::string> Open(std::string_view dek, std::string_view sealed, std::string_view name,
                         std::optional<std::string_view> binding) {
  if (sealed.size() < kSealedFileMinSize) return Fail(ErrShort);
  if (sealed.substr(0, 6) != kSealedFileMagic || sealed[6] != '\0') return Fail(ErrMagic);
  uint8_t version = static_cast<uint8_t>(sealed[7]);
  if (version != 1) return Fail(Errorf("crypto: 不支持的文件封版本 %d", version));
  size_t covered = sealed.size() - kMacSize;
  if (!MACEqual(FileMAC(dek, name, binding, sealed.substr(0, covered)), sealed.substr(covered))) return Fail(ErrMAC);
  return SM4DecryptRaw(dek, sealed.substr(kHeaderSize, covered - kHeaderSize));
}

// An HMAC-SM3 context that frees itself.
class StreamMAC {
 public:
  StreamMAC(std::string_view key, std::string_view name, std::optional<std::string_view> binding)
      : ctx_(vx_hmac_sm3_begin(Bytes(key), key.size())) {
    if (!ctx_) internal::LibraryMissing("HMAC-SM3");
    static const char kNul = 0;
    Add(name);
    Add({&kNul, 1});
    if (binding) {
      Add(*binding);
      Add({&kNul, 1});
    }
  }
  StreamMAC(StreamMAC&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  StreamMAC(const StreamMAC&) = delete;
  StreamMAC& operator=(const StreamMAC&) = delete;
  ~StreamMAC() { vx_hmac_sm3_free(ctx_); }
  void Add(std::string_view data) {
    if (vx_hmac_sm3_update(ctx_, Bytes(data), data.size()) != 1) internal::LibraryMissing("HMAC-SM3");
  }
  std::string Finish() {
    std::string tag(kMacSize, '\0');
    int ok = vx_hmac_sm3_finish(ctx_, reinterpret_cast<uint8_t*>(tag.data()));
    ctx_ = nullptr;
    if (ok != 1) internal::LibraryMissing("HMAC-SM3");
    return tag;
  }

 private:
  vx_hmac_sm3_ctx* ctx_;
};

// Exactly n bytes at offset, or an error.
Status ReadExact(const ReadAt& src, uint64_t offset, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = src(offset + got, buf + got, n - got);
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail(ErrShort);
    got += *r;
  }
  return Ok();
}

Status CBC(bool enc, const SecretBytes& key, std::string& iv, const char* in, size_t n, char* out) {
  if (n == 0) return Ok();
  if (vx_sm4_cbc_blocks(enc ? 1 : 0, key.data(), Bytes(iv), Bytes({in, n}), n, reinterpret_cast<uint8_t*>(out)) != 1)
    return Fail(Errorf("crypto: sm4 %s rc=%d", enc ? "encrypt" : "decrypt", 0));
  iv.assign(enc ? out + n - 16 : in + n - 16, 16);  // CBC chains through the ciphertext
  return Ok();
}

}  // namespace

struct FileSealer::State {
  SecretBytes sm4_key, mac_key;
  std::optional<StreamMAC> mac;
  SM3Stream digest;
  std::string iv;
  std::string plain, cipher;  // the tail of fewer than 16 bytes waits in plain
  size_t held = 0;
  PieceSink out;
  Status failed = Ok();
  bool started = false;
};

FileSealer::FileSealer(std::string_view dek, std::string_view name, std::optional<std::string_view> binding,
                       PieceSink out)
    : s_(std::make_unique<State>()) {
  s_->out = std::move(out);
  if (dek.size() != kKeySize) {
    s_->failed = Fail("crypto: DEK 必须为 32 字节");
    return;
  }
  s_->sm4_key = DeriveKey(dek, kLabelSM4Key, 16);
  s_->mac_key = DeriveKey(dek, kLabelFileMAC, 32);
  s_->mac.emplace(s_->mac_key.view(), name, binding);
  s_->plain.assign(kStreamPiece + 16, '\0');
  s_->cipher.assign(kStreamPiece + 16, '\0');
}

FileSealer::~FileSealer() { crypto::Zero(s_->plain); }

Status FileSealer::Add(std::string_view piece) {
  State& s = *s_;
  if (!s.failed) return s.failed;
  if (!s.started) {
    s.started = true;
    std::string head(kSealedFileMagic);
    head += '\0';
    head += '\x01';
    s.iv.assign(16, '\0');
    if (s.failed = RandomFill(reinterpret_cast<uint8_t*>(s.iv.data()), 16); !s.failed) return s.failed;
    head += s.iv;
    s.mac->Add(head);
    if (s.failed = s.out(head); !s.failed) return s.failed;
  }
  s.digest.Update(piece);
  // Whole blocks go out as they come, at most one piece's worth at a time.
  while (!piece.empty()) {
    size_t take = std::min(piece.size(), kStreamPiece);
    std::memcpy(s.plain.data() + s.held, piece.data(), take);
    piece.remove_prefix(take);
    s.held += take;
    size_t whole = s.held / 16 * 16;
    if (s.failed = CBC(true, s.sm4_key, s.iv, s.plain.data(), whole, s.cipher.data()); !s.failed) return s.failed;
    s.mac->Add({s.cipher.data(), whole});
    if (s.failed = s.out({s.cipher.data(), whole}); !s.failed) return s.failed;
    std::memmove(s.plain.data(), s.plain.data() + whole, s.held - whole);
    s.held -= whole;
  }
  return Ok();
}

Result<std::string> FileSealer::Finish() {
  if (auto st = Add({}); !st) return Fail(st.error());
  State& s = *s_;
  // The tail, padded to the last block (1 to 16 bytes of padding).
  uint8_t pad = static_cast<uint8_t>(16 - s.held);
  std::memset(s.plain.data() + s.held, pad, pad);
  if (auto st = CBC(true, s.sm4_key, s.iv, s.plain.data(), 16, s.cipher.data()); !st) return Fail(st.error());
  s.mac->Add({s.cipher.data(), 16});
  if (auto st = s.out({s.cipher.data(), 16}); !st) return Fail(st.error());
  std::string tag = s.mac->Finish();
  if (auto st = s.out(tag); !st) return Fail(st.error());
  s.failed = Fail("crypto: 封装已结束");
  return s.digest.Finish();
}

Result<std::string> SealFileBoundStream(std::string_view dek, const ReadAt& src, std::string_view name,
                                        std::string_view binding, const PieceSink& out) {
  FileSealer sealer(dek, name, binding, out);
  std::string buf(kStreamPiece, '\0');
  Status st = Ok();
  for (uint64_t at = 0;;) {
    auto r = src(at, buf.data(), buf.size());
    if (!r) {
      st = Fail(r.error());
      break;
    }
    if (*r == 0) break;
    at += *r;
    if (st = sealer.Add({buf.data(), *r}); !st) break;
  }
  crypto::Zero(buf);
  if (!st) return Fail(st.error());
  return sealer.Finish();
}

Status OpenFileAnyCandidatesStream(std::string_view dek, const ReadAt& src, uint64_t size,
                                   const std::vector<std::string>& names, std::optional<std::string_view> binding,
                                   const PieceSink& out) {
  if (size < kSealedFileMinSize) return Fail(ErrShort);
  std::string head(kHeaderSize, '\0');
  if (auto st = ReadExact(src, 0, head.data(), kHeaderSize); !st) return st;
  if (head.substr(0, 6) != kSealedFileMagic || head[6] != '\0') return Fail(ErrMagic);
  uint8_t version = static_cast<uint8_t>(head[7]);
  if (version != 1) return Fail(Errorf("crypto: 不支持的文件封版本 %d", version));
  const uint64_t covered = size - kMacSize;
  std::string tag(kMacSize, '\0');
  if (auto st = ReadExact(src, covered, tag.data(), kMacSize); !st) return st;

  // First read: every candidate's MAC, in the order OpenFileAnyCandidates tries them.
  SecretBytes mac_key = DeriveKey(dek, kLabelFileMAC, 32);
  std::vector<StreamMAC> macs;
  const size_t forms = binding ? 2 : 1;  // bound, then unbound
  for (const auto& name : names) {
    if (binding) macs.emplace_back(mac_key.view(), name, binding);
    macs.emplace_back(mac_key.view(), name, std::nullopt);
  }
  std::string buf(kStreamPiece, '\0');
  for (uint64_t at = 0; at < covered;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kStreamPiece, covered - at));
    if (auto st = ReadExact(src, at, buf.data(), n); !st) return st;
    for (auto& m : macs) m.Add({buf.data(), n});
    at += n;
  }
  std::optional<size_t> form;
  for (size_t i = 0; i < macs.size(); ++i)
    if (MACEqual(macs[i].Finish(), tag) && !form) form = i;
  if (!form) return Fail(ErrMAC);

  // Second read: decrypted piece by piece; the last block waits for the padding check and
  // for the MAC, taken again over what was read this time.
  const uint64_t body = covered - kHeaderSize;
  if (body < 32 || body % 16 != 0) return Fail(Errorf("crypto: sm4 decrypt rc=%d", 0));
  StreamMAC again(mac_key.view(), names[*form / forms], binding && *form % 2 == 0 ? binding : std::nullopt);
  SecretBytes sm4_key = DeriveKey(dek, kLabelSM4Key, 16);
  std::string iv(16, '\0');
  if (auto st = ReadExact(src, kHeaderSize, iv.data(), 16); !st) return st;
  again.Add(head);
  again.Add(iv);
  std::string plain(kStreamPiece, '\0');
  Status failed = Ok();
  for (uint64_t at = kHeaderSize + 16; at < covered && failed;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kStreamPiece, covered - at));
    failed = ReadExact(src, at, buf.data(), n);
    if (!failed) break;
    again.Add({buf.data(), n});
    at += n;
    failed = CBC(false, sm4_key, iv, buf.data(), n, plain.data());
    if (!failed) break;
    size_t give = at < covered ? n : n - 16;
    if (give) failed = out({plain.data(), give});
    if (at >= covered && failed) {
      if (!MACEqual(again.Finish(), tag)) {
        failed = Fail(ErrMAC);
        break;
      }
      const uint8_t* last = Bytes(plain) + n - 16;
      uint8_t p = last[15];
      unsigned bad = (p == 0) | (p > 16);
      for (unsigned i = 0; i < 16; i++) bad |= (i < p) & (last[15 - i] != p);
      if (bad) {
        failed = Fail(Errorf("crypto: sm4 decrypt rc=%d", 0));
        break;
      }
      failed = out({plain.data() + n - 16, static_cast<size_t>(16 - p)});
    }
  }
  crypto::Zero(plain);
  return failed;
}

Result<std::string> SealFile(std::string_view dek, std::string_view plaintext, std::string_view name) {
  return Seal(dek, plaintext, name, std::nullopt);
}

Result<std::string> SealFileBound(std::string_view dek, std::string_view plaintext, std::string_view name,
                                  std::string_view binding) {
  return Seal(dek, plaintext, name, binding);
}

Result<std::string> OpenFile(std::string_view dek, std::string_view sealed, std::string_view name) {
  return Open(dek, sealed, name, std::nullopt);
}

Result<std::string> OpenFileBound(std::string_view dek, std::string_view sealed, std::string_view name,
                                  std::string_view binding) {
  return Open(dek, sealed, name, binding);
}

Result<std::string> OpenFileAnyCandidates(std::string_view dek, std::string_view sealed,
                                          const std::vector<std::string>& names, std::string_view binding) {
  std::optional<Error> last;
  // The bound form first: it is the one every writer produces now, so the older unbound
  // form costs its second MAC only for the objects that still use it.
  for (const auto& name : names) {
    auto bound = OpenFileBound(dek, sealed, name, binding);
    if (bound) return bound;
    last = bound.error();
    if (auto p = OpenFile(dek, sealed, name)) return p;
  }
  return Fail(last ? *last : ErrMAC);
}

Result<std::string> OpenFileAny(std::string_view dek, std::string_view sealed, std::string_view name,
                                std::string_view binding) {
  return OpenFileAnyCandidates(dek, sealed, {std::string(name)}, binding);
}

}  // namespace varnox::crypto
