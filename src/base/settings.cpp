#include "base/settings.h"

#include <stdlib.h>

#include <array>

namespace varnox::settings {
namespace {

constexpr std::array kAll = {
    kRoot,
    kPassphrase,
    kPassphraseFD,
    kSealPass,
    kRecoverPass,
    kBundleKey,
    kBundlePub,
    kBackupDisable,
    kBackupKeep,
    kJobs,
    kKeychainInproc,
    kNoKeychain,
    kTestIssuer,
    kAllowNoCode,
    kIssuer,
    kAgentCleanEnv,
    kGatewayURL,
    kGatewayToken,
    kGatewaySandbox,
    kGatewaySandboxed,
    kForceGateway,
    kStandinKeychainDir,
    kStandinPasteboardDir,
    kStandinScreencaptureDir,
    kStandinLocalAuthDir,
    kStandinXattrDir,
    kStandinCodesignDelayMS,
    kStandinDir,
};

std::string cname(const Setting& s) { return std::string(s.name); }

}  // namespace

std::span<const Setting> All() { return kAll; }

const char* Raw(const Setting& s) {
  char name[128];  // the name with its terminator, without a heap copy
  if (s.name.size() >= sizeof name) return ::getenv(cname(s).c_str());
  s.name.copy(name, s.name.size());
  name[s.name.size()] = '\0';
  return ::getenv(name);
}

std::optional<std::string> Get(const Setting& s) {
  const char* v = Raw(s);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Value(const Setting& s) { return Get(s).value_or(""); }

bool IsSet(const Setting& s) { return !Value(s).empty(); }

bool IsOn(const Setting& s) { return Value(s) == "1"; }

void Set(const Setting& s, const std::string& value) { ::setenv(cname(s).c_str(), value.c_str(), 1); }

void Unset(const Setting& s) { ::unsetenv(cname(s).c_str()); }

}  // namespace varnox::settings
