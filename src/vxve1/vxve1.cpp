#include "vxve1/vxve1.h"

#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "vxve1/keys.h"

namespace varnox::vxve1 {
namespace {

constexpr std::string_view kMagic = "VXVE1";
constexpr uint8_t kVersion = 1;
constexpr uint8_t kAlgSM4HMAC = 1;
constexpr uint8_t kAlgApp = 2;
constexpr size_t kHeadSize = 7;  // magic, version, algorithm
constexpr size_t kMinBody = 48;  // IV and MAC with no ciphertext
constexpr size_t kMacSize = crypto::kDigestSize;

}  // namespace

bool IsSealed(std::string_view data) { return data.size() >= kHeadSize && data.starts_with(kMagic); }

Result<std::string> Seal(std::string_view data) {
  auto key = masterKey();
  if (!key) return Fail(key.error());
  SubKeys sub = DeriveSubKeys(*key);
  auto body = crypto::SM4EncryptRaw(sub.enc.view(), data);
  if (!body) return Fail(body.error());
  std::string out(kMagic);
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(kAlgSM4HMAC));
  out += *body;
  out += crypto::HMACSM3(sub.mac.view(), out);
  return out;
}

Result<std::string> Open(std::string_view c) {
  if (!IsSealed(c)) return Fail("vxve1: 不是 VXVE1 容器");
  auto version = static_cast<uint8_t>(c[5]);
  auto alg = static_cast<uint8_t>(c[6]);
  if (version != kVersion) return Fail(Sprintf("vxve1: 不支持的版本 %d", version));
  // Refused before the key is touched, so a fresh installation creates no key for it.
  if (alg == kAlgApp) return Fail("vxve1: 非本侧算法（alg=0x02 由 App 解）");
  if (alg != kAlgSM4HMAC) return Fail(Sprintf("vxve1: 未知算法 %d", alg));
  auto key = masterKey();
  if (!key) return Fail(key.error());
  SubKeys sub = DeriveSubKeys(*key);
  if (c.size() - kHeadSize < kMinBody) return Fail("vxve1: 容器过短");
  std::string_view signed_part = c.substr(0, c.size() - kMacSize);
  std::string want = crypto::HMACSM3(sub.mac.view(), signed_part);
  if (!crypto::MACEqual(want, c.substr(c.size() - kMacSize)))
    return Fail(Error("vxve1: MAC 校验失败（文件被篡改或密钥不匹配）", crypto::ErrMAC));
  return crypto::SM4DecryptRaw(sub.enc.view(), signed_part.substr(kHeadSize));
}

Result<std::string> OpenOrPlain(std::string_view data) {
  if (!IsSealed(data)) return std::string(data);
  return Open(data);
}

}  // namespace varnox::vxve1
