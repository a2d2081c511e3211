#include "crypto/sealed_file.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/secret.h"
#include "base/strfmt.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"
#include "crypto/labels.h"
#include "crypto/piece_line_internal.h"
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

namespace {

using internal::Piece;
using internal::Stage;

void Ensure(std::string& buf, size_t n) {
  if (buf.size() < n) buf.assign(n, '\0');
}

// The checks of a sealed file's first 8 bytes and its size, and its stored tag.
Status ReadHeadAndTag(const ReadAt& src, uint64_t size, std::string& head, std::string& tag) {
  if (size < kSealedFileMinSize) return Fail(ErrShort);
  head.assign(kHeaderSize, '\0');
  if (auto st = ReadExact(src, 0, head.data(), kHeaderSize); !st) return st;
  if (head.substr(0, 6) != kSealedFileMagic || head[6] != '\0') return Fail(ErrMagic);
  uint8_t version = static_cast<uint8_t>(head[7]);
  if (version != 1) return Fail(Errorf("crypto: 不支持的文件封版本 %d", version));
  tag.assign(kMacSize, '\0');
  return ReadExact(src, size - kMacSize, tag.data(), kMacSize);
}

// Candidate forms [from, to) of the list OpenFileAnyCandidates tries in order (for each name
// the bound form, with a binding, then the unbound one), their MACs taken over whole pieces.
struct Candidates {
  std::vector<StreamMAC> macs;
  std::vector<std::string> tags;  // filled as the last piece passes
  size_t from;

  Candidates(const SecretBytes& mac_key, const std::vector<std::string>& names, std::optional<std::string_view> binding,
             size_t from, size_t to)
      : from(from) {
    const size_t forms = binding ? 2 : 1;
    for (size_t f = from; f < to; ++f)
      macs.emplace_back(mac_key.view(), names[f / forms], binding && f % 2 == 0 ? binding : std::nullopt);
    tags.resize(macs.size());
  }
  // The stages that take the MACs: at most four, each with its share.
  std::vector<Stage> Stages() {
    std::vector<Stage> out;
    const size_t groups = std::min<size_t>(macs.size(), 4);
    for (size_t g = 0; g < groups; ++g)
      out.push_back({.run = [this, g, groups](Piece& p) -> Status {
        for (size_t i = g; i < macs.size(); i += groups) {
          macs[i].Add({p.in.data(), p.in_len});
          if (p.last) tags[i] = macs[i].Finish();
        }
        return Ok();
      }});
    return out;
  }
  // The first form whose tag matches, once the last piece has passed.
  std::optional<size_t> Form(std::string_view tag) const {
    for (size_t i = 0; i < tags.size(); ++i)
      if (MACEqual(tags[i], tag)) return from + i;
    return std::nullopt;
  }
};

size_t FormsOf(const std::vector<std::string>& names, std::optional<std::string_view> binding) {
  return names.size() * (binding ? 2 : 1);
}

// Where the ciphertext starts in the file, and its iv when that lies before the first piece
// (empty: the first piece holds it, in the 16 bytes before the ciphertext).
struct Cipher {
  uint64_t at;
  std::string iv;
};

// Pieces of kStreamPiece bytes over [from, to) of src (the first one first bytes longer);
// with cipher, each skips what comes before the ciphertext and carries in iv the
// ciphertext block before its own.
internal::Source PiecesOf(const ReadAt& src, uint64_t from, uint64_t to, size_t first, std::optional<Cipher> cipher) {
  struct State {
    uint64_t at;
    char prev[16];
  };
  auto state = std::make_shared<State>();
  state->at = from;
  if (cipher && cipher->iv.size() == 16) std::memcpy(state->prev, cipher->iv.data(), 16);
  return [&src, state, to, first, cipher](Piece& p) -> Status {
    const size_t extra = p.index == 0 ? first : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kStreamPiece + extra, to - state->at));
    Ensure(p.in, kStreamPiece + first);
    if (auto st = ReadExact(src, state->at, p.in.data(), n); !st) return st;
    p.in_len = n;
    p.skip = 0;
    if (cipher) {
      // The block before a piece's ciphertext: the file's iv for the first, then the last
      // block of the piece before.
      p.skip = static_cast<size_t>(cipher->at - std::min(cipher->at, state->at));
      if (p.index == 0 && cipher->iv.size() != 16) std::memcpy(state->prev, p.in.data() + p.skip - 16, 16);
      std::memcpy(p.iv, state->prev, 16);
      std::memcpy(state->prev, p.in.data() + n - 16, 16);
    }
    state->at += n;
    p.last = state->at >= to;
    return Ok();
  };
}

// Decrypts a piece's ciphertext (after skip) into out; the blocks of one piece depend only
// on the ciphertext, so pieces decrypt on several threads at once.
Stage DecryptStage(const SecretBytes& sm4_key) {
  return {.run = [&sm4_key](Piece& p) -> Status {
            const size_t n = p.in_len - p.skip;
            Ensure(p.out, kStreamPiece + 16);
            if (vx_sm4_cbc_blocks(0, sm4_key.data(), reinterpret_cast<const uint8_t*>(p.iv),
                                  Bytes({p.in.data() + p.skip, n}), n, reinterpret_cast<uint8_t*>(p.out.data())) != 1)
              return Fail(Errorf("crypto: sm4 %s rc=%d", "decrypt", 0));
            p.out_len = n;
            return Ok();
          },
          .width = internal::DecryptWidth()};
}

// The length of the plaintext in the last block, or none when its padding is wrong.
std::optional<size_t> Unpadded(const char* last_block) {
  const uint8_t* last = reinterpret_cast<const uint8_t*>(last_block);
  uint8_t p = last[15];
  unsigned bad = (p == 0) | (p > 16);
  for (unsigned i = 0; i < 16; i++) bad |= (i < p) & (last[15 - i] != p);
  if (bad) return std::nullopt;
  return static_cast<size_t>(16 - p);
}

int ThreadsOf(const std::vector<Stage>& stages) {
  int n = 0;
  for (const auto& s : stages) n += std::max(1, s.width);
  return n;
}

Status Run(size_t slots, const internal::Source& source, const std::vector<Stage>& stages) {
  ExtraThreads threads(ThreadsOf(stages));
  return internal::RunLine(slots, source, stages, threads.granted());
}

}  // namespace

// The pieces go through reading, the plaintext's SM3, CBC and the MAC with the writing, each
// stage on its own thread where the line gets threads; what goes out, and when, is what the
// loop of one thread over FileSealer gives.
namespace {

Result<std::string> SealStream(std::string_view dek, const ReadAt& src, std::string_view name,
                               std::optional<std::string_view> binding, const PieceSink& out) {
  const bool keyOk = dek.size() == kKeySize;
  SecretBytes sm4_key, mac_key;
  std::optional<StreamMAC> mac;
  if (keyOk) {
    sm4_key = DeriveKey(dek, kLabelSM4Key, 16);
    mac_key = DeriveKey(dek, kLabelFileMAC, 32);
    mac.emplace(mac_key.view(), name, binding);
  }
  SM3Stream digest;
  std::string iv(16, '\0'), head;
  char carry[16];  // the tail of fewer than 16 bytes waiting for the next piece
  size_t held = 0;
  uint64_t at = 0;
  auto source = [&](Piece& p) -> Status {
    Ensure(p.in, kStreamPiece);
    auto r = src(at, p.in.data(), kStreamPiece);
    if (!r) return Fail(r.error());
    p.in_len = *r;
    at += *r;
    p.last = *r == 0;
    if (p.index == 0) {
      // Where the first piece reaches the sealer: the key is checked and the iv drawn.
      if (!keyOk) return Fail("crypto: DEK 必须为 32 字节");
      if (auto st = RandomFill(reinterpret_cast<uint8_t*>(iv.data()), 16); !st) return st;
      head.assign(kSealedFileMagic);
      head += '\0';
      head += '\x01';
      head += iv;
    }
    return Ok();
  };
  Stage hash{.run = [&](Piece& p) -> Status {
    digest.Update({p.in.data(), p.in_len});
    return Ok();
  }};
  // Whole blocks go out as they come; the last piece (the end of the input) adds the padded
  // final block. A failure is reported by the next stage, after the header has gone out.
  Stage cbc{.run = [&](Piece& p) -> Status {
    Ensure(p.out, kStreamPiece + 32);
    const char* in = p.in.data();
    const size_t n = p.in_len;
    size_t pos = 0, o = 0;
    Status st = Ok();
    if (held > 0) {
      size_t take = std::min(16 - held, n);
      std::memcpy(carry + held, in, take);
      held += take;
      pos = take;
      if (held == 16) {
        st = CBC(true, sm4_key, iv, carry, 16, p.out.data());
        o = 16;
        held = 0;
      }
    }
    if (st && held == 0) {
      size_t whole = (n - pos) / 16 * 16;
      st = CBC(true, sm4_key, iv, in + pos, whole, p.out.data() + o);
      o += whole;
      pos += whole;
      std::memcpy(carry, in + pos, n - pos);
      held = n - pos;
    }
    if (st && p.last) {
      uint8_t pad = static_cast<uint8_t>(16 - held);
      std::memset(carry + held, pad, pad);
      st = CBC(true, sm4_key, iv, carry, 16, p.out.data() + o);
      o += 16;
      held = 0;
    }
    if (!st) p.err = st.error();
    p.out_len = o;
    return Ok();
  }};
  Stage write{.run = [&](Piece& p) -> Status {
    if (p.index == 0) {
      mac->Add(head);
      if (auto st = out(head); !st) return st;
    }
    if (p.err) return Fail(*p.err);
    std::string_view sealed{p.out.data(), p.out_len};
    mac->Add(sealed);
    if (auto st = out(sealed); !st) return st;
    if (!p.last) return Ok();
    return out(mac->Finish());
  }};
  Status st = Run(6, source, {hash, cbc, write});
  crypto::Zero(carry, sizeof carry);
  if (!st) return Fail(st.error());
  return digest.Finish();
}

}  // namespace

Result<std::string> SealFileBoundStream(std::string_view dek, const ReadAt& src, std::string_view name,
                                        std::string_view binding, const PieceSink& out) {
  return SealStream(dek, src, name, binding, out);
}

Result<std::string> SealFileStream(std::string_view dek, const ReadAt& src, std::string_view name,
                                   const PieceSink& out) {
  return SealStream(dek, src, name, std::nullopt, out);
}

Status OpenFileAnyCandidatesStream(std::string_view dek, const ReadAt& src, uint64_t size,
                                   const std::vector<std::string>& names, std::optional<std::string_view> binding,
                                   const PieceSink& out) {
  std::string head, tag;
  if (auto st = ReadHeadAndTag(src, size, head, tag); !st) return st;
  const uint64_t covered = size - kMacSize;

  // First read: every candidate's MAC, nothing going out.
  SecretBytes mac_key = DeriveKey(dek, kLabelFileMAC, 32);
  // The first form alone (the one every writer produces now), then, only when it does not
  // hold, all the others in one more read.
  std::optional<size_t> form;
  const size_t all = FormsOf(names, binding);
  for (auto [from, to] : {std::pair<size_t, size_t>{0, std::min<size_t>(all, 1)}, {1, all}}) {
    if (from >= to && from > 0) break;
    Candidates cands(mac_key, names, binding, from, to);
    if (auto st = Run(6, PiecesOf(src, 0, covered, 0, std::nullopt), cands.Stages()); !st) return st;
    if ((form = cands.Form(tag))) break;
  }
  if (!form) return Fail(ErrMAC);

  // Second read: decrypted piece by piece; the last block waits for the padding check and
  // for the MAC, taken again over what was read this time.
  const uint64_t body = covered - kHeaderSize;
  if (body < 32 || body % 16 != 0) return Fail(Errorf("crypto: sm4 decrypt rc=%d", 0));
  const size_t forms = binding ? 2 : 1;
  StreamMAC again(mac_key.view(), names[*form / forms], binding && *form % 2 == 0 ? binding : std::nullopt);
  SecretBytes sm4_key = DeriveKey(dek, kLabelSM4Key, 16);
  std::string iv(16, '\0');
  if (auto st = ReadExact(src, kHeaderSize, iv.data(), 16); !st) return st;
  again.Add(head);
  again.Add(iv);
  bool macHolds = false;
  Stage macAgain{.run = [&](Piece& p) -> Status {
    again.Add({p.in.data(), p.in_len});
    if (p.last) macHolds = MACEqual(again.Finish(), tag);
    return Ok();
  }};
  Stage give{.run = [&](Piece& p) -> Status {
    const size_t n = p.out_len;
    const size_t now = p.last ? n - 16 : n;
    if (now)
      if (auto st = out({p.out.data(), now}); !st) return st;
    if (!p.last) return Ok();
    if (!macHolds) return Fail(ErrMAC);
    auto tail = Unpadded(p.out.data() + n - 16);
    if (!tail) return Fail(Errorf("crypto: sm4 decrypt rc=%d", 0));
    return out({p.out.data() + n - 16, *tail});
  }};
  // The file's iv is the block before the first piece.
  return Run(8, PiecesOf(src, kHeaderSize + 16, covered, 0, Cipher{kHeaderSize + 16, iv}),
             {macAgain, DecryptStage(sm4_key), give});
}

namespace {

// One read of the digest form over the candidate forms [from, to): the digest when one of
// them holds, none when none does; otherwise the error.
Result<std::optional<std::string>> DigestOnce(const ReadAt& src, uint64_t covered, const std::string& tag,
                                              const SecretBytes& mac_key, const SecretBytes& sm4_key,
                                              const std::vector<std::string>& names,
                                              std::optional<std::string_view> binding, size_t from, size_t to) {
  const uint64_t body = covered - kHeaderSize;
  const bool blocks = body >= 32 && body % 16 == 0;
  Candidates cands(mac_key, names, binding, from, to);
  SM3Stream digest;
  std::vector<Stage> stages = cands.Stages();
  bool padded = false;
  if (blocks) {
    stages.push_back(DecryptStage(sm4_key));
    stages.push_back({.run = [&](Piece& p) -> Status {
      const size_t n = p.out_len;
      digest.Update({p.out.data(), p.last ? n - 16 : n});
      if (!p.last) return Ok();
      if (auto tail = Unpadded(p.out.data() + n - 16)) {
        padded = true;
        digest.Update({p.out.data() + n - 16, *tail});
      }
      return Ok();
    }});
  }
  // The first piece also holds the header and the iv, which the MACs cover.
  constexpr size_t kLead = kHeaderSize + 16;
  auto pieces =
      blocks ? PiecesOf(src, 0, covered, kLead, Cipher{kLead, {}}) : PiecesOf(src, 0, covered, 0, std::nullopt);
  if (auto st = Run(8, pieces, stages); !st) return Fail(st.error());
  if (!cands.Form(tag)) return std::optional<std::string>();
  if (!padded) return Fail(Errorf("crypto: sm4 decrypt rc=%d", 0));
  return std::optional<std::string>(digest.Finish());
}

}  // namespace

Result<std::string> OpenFileAnyCandidatesDigest(std::string_view dek, const ReadAt& src, uint64_t size,
                                                const std::vector<std::string>& names,
                                                std::optional<std::string_view> binding) {
  std::string head, tag;
  if (auto st = ReadHeadAndTag(src, size, head, tag); !st) return Fail(st.error());
  const uint64_t covered = size - kMacSize;
  SecretBytes mac_key = DeriveKey(dek, kLabelFileMAC, 32);
  SecretBytes sm4_key = DeriveKey(dek, kLabelSM4Key, 16);
  // The first form alone, then the others in one more read, as the streamed open tries them.
  const size_t all = FormsOf(names, binding);
  for (auto [from, to] : {std::pair<size_t, size_t>{0, std::min<size_t>(all, 1)}, {1, all}}) {
    if (from >= to && from > 0) break;
    auto got = DigestOnce(src, covered, tag, mac_key, sm4_key, names, binding, from, to);
    if (!got) return Fail(got.error());
    if (*got) return **got;
  }
  return Fail(ErrMAC);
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
