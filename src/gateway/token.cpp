#include "gateway/token.h"

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "crypto/crypto.h"
#include "gateway/config_files.h"
#include "keychain/keychain.h"
#include "vxault/vxault.h"

namespace varnox::gateway {
namespace {

// Domain separation of the scoped-token MAC: 23 bytes, shared by every maker and checker.
constexpr std::string_view kScopedLabel = "varnox-scoped-token-v1\n";
static_assert(kScopedLabel.size() == 23);

// The keychain item's trimmed text when it reads and is long enough.
std::optional<std::string> keychainToken() {
  auto got = keychain::Get(kTokenService, kTokenAccount);
  if (!got) return std::nullopt;
  std::string t(TrimSpace(got->view()));
  if (t.size() < kMinTokenLen) {
    crypto::Zero(t);
    return std::nullopt;
  }
  return t;
}

Result<std::string> newToken() {
  uint8_t raw[32];
  if (auto s = crypto::RandomFill(raw, sizeof raw); !s) return Fail(s.error());
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  crypto::Zero(raw, sizeof raw);
  return hex;
}

Status writeTokenFile(const std::string& token) {
  if (auto s = fsutil::MkdirAll(gatewayDir(), 0700); !s) return s;
  return atomicfile::WriteFile(TokenFilePath(), token, 0600);
}

}  // namespace

std::string TokenFilePath() { return gatewayDir() + "/token"; }

bool useTokenKeychain() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return false;
  std::string_view h(home);
  if (h.starts_with("/tmp") || h.starts_with("/var/folders")) return false;
  return !keychain::NoKeychainForced();
}

Result<std::string> LoadToken() {
  if (auto t = keychainToken()) return *t;
  auto data = fsutil::ReadSecretFile(TokenFilePath());
  if (!data) return Fail(Errorf("gateway: 读 token 失败: %w（请先 varnox gateway serve）", data.error()));
  std::string t(TrimSpace(data->view()));
  if (t.size() < kMinTokenLen) {
    crypto::Zero(t);
    return Fail("gateway: token 无效（过短）");
  }
  return t;
}

Result<std::string> ResolveToken(Warnings* warnings) {
  const bool kc = useTokenKeychain();
  if (kc) {
    if (auto t = keychainToken()) return *t;
  }
  if (auto data = fsutil::ReadSecretFile(TokenFilePath())) {
    std::string t(TrimSpace(data->view()));
    if (t.size() >= kMinTokenLen) {
      // The file is an older or fallback home of the token: move it into the keychain.
      if (kc && keychain::Set(kTokenService, kTokenAccount, t)) ::unlink(TokenFilePath().c_str());
      return t;
    }
    crypto::Zero(t);
  }
  auto tok = newToken();
  if (!tok) return tok;
  if (kc) {
    if (keychain::Set(kTokenService, kTokenAccount, *tok)) return tok;
    Warn(warnings, Sprintf("[gateway] 警告：钥匙串不可写，Bearer 将退回 %s 明文文件（安全降级）。若非刻意（如 %s=0 "
                           "关闭沙箱），请检查钥匙串状态或钥匙串 ACL。",
                           TokenFilePath(), "VARNOX_GATEWAY_SANDBOX"));
  }
  if (auto s = writeTokenFile(*tok); !s) return Fail(s.error());
  ::unlink((gatewayDir() + "/.token").c_str());
  return tok;
}

Result<std::string> RotateToken(Warnings* warnings) {
  auto tok = newToken();
  if (!tok) return tok;
  if (useTokenKeychain()) {
    if (keychain::Set(kTokenService, kTokenAccount, *tok)) {
      ::unlink(TokenFilePath().c_str());
      return tok;
    }
    Warn(warnings,
         Sprintf("[gateway] 警告：钥匙串不可写，轮换后的 Bearer 退回 %s 明文文件（安全降级）", TokenFilePath()));
  }
  if (auto s = writeTokenFile(*tok); !s) return Fail(s.error());
  return tok;
}

std::optional<std::string> scopedMAC(std::string_view key, std::string_view payload) {
  if (key.empty()) return std::nullopt;
  try {
    std::string msg;
    msg.reserve(kScopedLabel.size() + payload.size());
    msg.append(kScopedLabel).append(payload);
    std::string tag = crypto::HMACSM3(key, msg);
    if (tag.size() != crypto::kDigestSize) return std::nullopt;
    return tag;
  } catch (...) {
    return std::nullopt;
  }
}

std::string MakeScopedToken(std::string_view key, std::string_view project) {
  std::string payload = Base64URLEncode(project);
  auto tag = scopedMAC(key, payload);
  if (!tag) return "";
  return std::string(kScopedPrefix) + payload + "." + Base64URLEncode(*tag);
}

bool IsScopedToken(std::string_view text) { return TrimSpace(text).starts_with(kScopedPrefix); }

std::optional<std::string> ParseScopedToken(std::string_view key, std::string_view token) {
  std::string_view t = TrimSpace(token);
  if (!t.starts_with(kScopedPrefix)) return std::nullopt;
  t.remove_prefix(kScopedPrefix.size());
  size_t dot = t.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == t.size()) return std::nullopt;
  std::string_view payload = t.substr(0, dot);
  auto tag = Base64URLDecode(t.substr(dot + 1));
  if (!tag) return std::nullopt;
  auto want = scopedMAC(key, payload);
  if (!want || want->size() != tag->size()) return std::nullopt;
  unsigned char acc = 0;
  for (size_t i = 0; i < tag->size(); ++i) acc |= static_cast<unsigned char>((*want)[i] ^ (*tag)[i]);
  if (acc != 0) return std::nullopt;
  auto name = Base64URLDecode(payload);
  if (!name || name->empty()) return std::nullopt;
  return name;
}

bool checkConst(std::string_view value, std::string_view prefix, std::string_view token) {
  if (!prefix.empty()) {
    if (!value.starts_with(prefix)) return false;
    value.remove_prefix(prefix.size());
  }
  if (value.size() != token.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < token.size(); ++i) acc |= static_cast<unsigned char>(value[i] ^ token[i]);
  return acc == 0;
}

std::map<std::string, std::string> ForceEnvs(std::string_view url, std::string_view token) {
  std::string u = url.empty() ? std::string("http://127.0.0.1:9999") : std::string(url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  std::map<std::string, std::string> env;
  env["VARNOX_FORCE_GATEWAY"] = "1";
  for (const char* k : {"ANTHROPIC_BASE_URL", "ANTHROPIC_API_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE",
                        "AZURE_OPENAI_ENDPOINT", "GEMINI_API_BASE", "VARNOX_GATEWAY_URL"})
    env[k] = u;
  if (!token.empty())
    for (const char* k :
         {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY", "GEMINI_API_KEY",
          "GOOGLE_API_KEY", "MISTRAL_API_KEY", "COHERE_API_KEY", "GROQ_API_KEY", "VARNOX_GATEWAY_TOKEN"})
      env[k] = std::string(token);
  return env;
}

}  // namespace varnox::gateway
