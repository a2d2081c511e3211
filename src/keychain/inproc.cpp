#include "keychain/inproc.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/strfmt.h"
#include "keychain/keychain.h"
#include "platform/keychain_vx.h"

namespace varnox::keychain {
namespace {

std::once_flag g_no_ui_once;

// Dialogs stay off for the whole process once the layer is first used.
void DialogsOff() {
  std::call_once(g_no_ui_once, [] { platform::vx_no_ui(); });
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

Error secErr::error() const { return Error(Sprintf("keychain: %s (OSStatus %d)", msg, status)); }

secErr newSecErr(int32_t status) {
  char buf[256] = {0};
  platform::vx_errmsg(status, buf, sizeof buf);
  return secErr{status, buf};
}

std::expected<void, secErr> secSet(std::string_view service, std::string_view account, std::string_view secret) {
  DialogsOff();
  std::string svc(service), acct(account);
  std::vector<std::string> paths = trustedBinaries();
  std::vector<const char*> cpaths;
  for (const auto& p : paths) cpaths.push_back(p.c_str());
  int32_t st = platform::vx_add(svc.c_str(), acct.c_str(), reinterpret_cast<const uint8_t*>(secret.data()),
                                secret.size(), cpaths.data(), static_cast<int>(cpaths.size()), 1, 1);
  if (st != 0) return std::unexpected(newSecErr(st));
  return {};
}

std::expected<SecretBytes, secErr> secGet(std::string_view service, std::string_view account) {
  DialogsOff();
  std::string svc(service), acct(account);
  uint8_t* data = nullptr;
  size_t len = 0;
  int32_t st = platform::vx_get(svc.c_str(), acct.c_str(), &data, &len);
  if (st != 0) {
    std::free(data);
    return std::unexpected(newSecErr(st));
  }
  SecretBytes out(data, len);
  if (data) {
    SecureZero(data, len);
    std::free(data);
  }
  return out;
}

std::expected<void, secErr> secDelete(std::string_view service, std::string_view account) {
  DialogsOff();
  std::string svc(service), acct(account);
  int32_t st = platform::vx_del(svc.c_str(), acct.c_str());
  if (st != 0 && st != kStatusNotFound) return std::unexpected(newSecErr(st));
  return {};
}

bool secStatusOf(const secErr& err) { return err.status == kStatusNotFound; }

std::vector<std::string> trustedBinaries() {
  const char* home = std::getenv("HOME");
  std::string local = (home && *home) ? std::string(home) + "/.local/bin/" : std::string(".local/bin/");
  const std::string candidates[] = {
      local + "varnox",
      local + "varnox-presence",
      "/Applications/Varnox.app/Contents/Resources/varnox",
      "/Applications/Varnox.app/Contents/Resources/varnox-presence",
      "/Applications/Varnox.app/Contents/MacOS/Varnox",
  };
  std::vector<std::string> out;
  for (const auto& p : candidates)
    if (FileExists(p)) out.push_back(p);
  return out;
}

bool KeychainLocked() { return platform::vx_keychain_locked() == 1; }

}  // namespace varnox::keychain
