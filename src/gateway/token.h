// The machine token and the project-scoped tokens that clients of the gateway present, and
// the environment that points an agent's model clients at the gateway.
//
// The machine token (64 lowercase hex characters) lives in the keychain item varnox /
// gateway-token, or in <root>/gateway/token (0600) where the keychain is not used or
// refuses. A scoped token "vxs.<b64url project>.<b64url tag>" is made from the machine
// token for one project; agent runs hand it to their agent instead of the machine token,
// and the front door and the project API accept it. Callers: the gateway's front door, the
// project API, agent runs, `gateway token|status`, `keys rotate gateway-token`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/warnings.h"

namespace varnox::gateway {

inline constexpr std::string_view kTokenService = "varnox";
inline constexpr std::string_view kTokenAccount = "gateway-token";
// A stored token shorter than this after trimming counts as absent.
inline constexpr size_t kMinTokenLen = 16;
inline constexpr std::string_view kScopedPrefix = "vxs.";

// <root>/gateway/token.
std::string TokenFilePath();

// The keychain holds the machine token: HOME set, not under /tmp or /var/folders, and the
// keychain not switched off.
bool useTokenKeychain();

// The machine token without creating one: the keychain item, else the token file.
Result<std::string> LoadToken();
// The machine token, made (and stored) when there is none. A keychain that cannot take the
// new token leaves it in the token file, with a warning.
Result<std::string> ResolveToken(Warnings* warnings = nullptr);
// A fresh machine token in place of the old one; scoped tokens of the old one stop verifying.
Result<std::string> RotateToken(Warnings* warnings = nullptr);

// The 32-byte tag of a scoped token, or none (empty key, failed MAC).
std::optional<std::string> scopedMAC(std::string_view key, std::string_view payload);
// "vxs." + b64url(project) + "." + b64url(tag); empty when there is no tag.
std::string MakeScopedToken(std::string_view key, std::string_view project);
// The trimmed text begins with "vxs.".
bool IsScopedToken(std::string_view text);
// The project of a token whose tag verifies under key, or none.
std::optional<std::string> ParseScopedToken(std::string_view key, std::string_view token);

// The variables that point an agent's model clients at the gateway url (default
// "http://127.0.0.1:9999", trailing "/" cut) and, when token is not empty, hand them token.
// An empty token adds no key variable: an agent never receives the machine token.
std::map<std::string, std::string> ForceEnvs(std::string_view url, std::string_view token);

// Constant-time comparison of value (less a required prefix) with token.
bool checkConst(std::string_view value, std::string_view prefix, std::string_view token);

}  // namespace varnox::gateway
