#include "sandbox/env.h"

#include <array>
#include <optional>
#include <set>

namespace varnox::sandbox {
namespace {

const std::set<std::string, std::less<>>& secretNames() {
  static const std::set<std::string, std::less<>> names = {
      "TOKEN",
      "SECRET",
      "KEY",
      "PASSWORD",
      "PASSWD",
      "HF_TOKEN",
      "GITHUB_TOKEN",
      "GH_TOKEN",
      "NPM_TOKEN",
      "PYPI_TOKEN",
      "SSH_AUTH_SOCK",
      "GPG_AGENT_INFO",
      "GPG_TTY",
      "AWS_ACCESS_KEY_ID",
      "AWS_SECRET_ACCESS_KEY",
      "AWS_SESSION_TOKEN",
      "GOOGLE_APPLICATION_CREDENTIALS",
      "GOOGLE_API_KEY",
      "GEMINI_API_KEY",
      "OPENAI_API_KEY",
      "ANTHROPIC_API_KEY",
      "COHERE_API_KEY",
      "MISTRAL_API_KEY",
      "GROQ_API_KEY",
      "OPENROUTER_API_KEY",
      "DEEPSEEK_API_KEY",
      "REPLICATE_API_TOKEN",
      "PERPLEXITY_API_KEY",
      "SLACK_BOT_TOKEN",
      "SENDGRID_API_KEY",
      "DATABASE_URL",
      "KUBECONFIG",
      "GIT_ASKPASS",
      "SUDO_ASKPASS",
  };
  return names;
}

constexpr std::array<std::string_view, 17> kSecretSuffixes = {
    "_API_KEY",      "_APIKEY",     "_API_SECRET",    "_TOKEN",      "_SECRET",      "_SECRET_KEY",
    "_PASSWORD",     "_PASSWD",     "_PASS",          "_ACCESS_KEY", "_PRIVATE_KEY", "_CREDENTIALS",
    "_ACCESS_TOKEN", "_AUTH_TOKEN", "_CLIENT_SECRET", "_DSN",        "_KEY",
};

const std::set<std::string, std::less<>>& parentKeep() {
  static const std::set<std::string, std::less<>> keep = {
      "VARNOX_ROOT",        "VARNOX_ALLOW_NO_CODE", "VARNOX_TEST_ISSUER",
      "VARNOX_NO_KEYCHAIN", "VARNOX_ISSUER",        "VARNOX_AGENT_CLEAN_ENV",
  };
  return keep;
}

// The text before the first "=", none when there is no "=" or it comes first.
std::optional<std::string_view> entryName(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  return entry.substr(0, eq);
}

}  // namespace

bool isSecretEnvName(std::string_view name) {
  if (name.starts_with("VARNOX_")) return true;
  if (secretNames().contains(name)) return true;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  for (auto suffix : kSecretSuffixes)
    if (std::string_view(upper).ends_with(suffix)) return true;
  return false;
}

std::vector<std::string> ScrubSecretEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    auto name = entryName(e);
    if (name && !isSecretEnvName(*name)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> ScrubParentEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    auto name = entryName(e);
    if (name && (parentKeep().contains(*name) || !isSecretEnvName(*name))) out.push_back(e);
  }
  return out;
}

std::vector<std::string> MergeEnv(const std::vector<std::string>& env,
                                  const std::map<std::string, std::string>& overrides) {
  if (overrides.empty()) return env;
  std::vector<std::string> out;
  for (const auto& e : env) {
    auto name = entryName(e);
    if (name && overrides.find(std::string(*name)) == overrides.end()) out.push_back(e);
  }
  for (const auto& [k, v] : overrides) out.push_back(k + "=" + v);
  return out;
}

}  // namespace varnox::sandbox
