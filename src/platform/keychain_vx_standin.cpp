// Linux stand-in of the Security framework wrapper, over the login keychain file store.
#include <unistd.h>

#include <sys/stat.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/keychain_store.h"
#include "platform/keychain_vx.h"
#include "platform/self_exe.h"

namespace varnox::platform {
namespace {

std::atomic<bool> g_ui_allowed{true};
std::atomic<int> g_no_ui_calls{0};

// A dialog would ask the user to unlock; with dialogs off the call fails instead. Nobody
// answers a stand-in dialog, so with dialogs on it ends as if the user cancelled.
int32_t LockedStatus() { return g_ui_allowed ? kSecUserCanceled : kSecInteractionNotAllowed; }

}  // namespace

int32_t vx_add(const char* service, const char* account, const uint8_t* data, size_t data_len, const char* const* paths,
               int npaths, int with_access, int replace) {
  if (!service || !account || (!data && data_len)) return kSecParam;
  auto store = OpenLoginKeychain();
  if (store->Locked()) return LockedStatus();
  KeychainItem item;
  item.service = service;
  item.account = account;
  item.data = SecretBytes(data, data_len);
  if (with_access) {
    // An application that cannot be made into a trusted-application object (no file
    // there) is skipped, as SecTrustedApplicationCreateFromPath fails for it.
    item.has_access = true;
    if (auto self = ExecutablePath(); !self.empty()) item.trusted_apps.push_back(self);
    for (int i = 0; i < npaths; ++i) {
      struct stat st;
      if (paths[i] && stat(paths[i], &st) == 0) item.trusted_apps.push_back(paths[i]);
    }
  }
  int32_t st = store->Add(item, false);
  if (st == kSecDuplicateItem && replace) {
    int32_t del = store->Delete(item.service, item.account);
    if (del == kSecSuccess || del == kSecItemNotFound) st = store->Add(item, false);
  }
  return st;
}

int32_t vx_get(const char* service, const char* account, uint8_t** out_data, size_t* out_len) {
  if (!service || !account || !out_data || !out_len) return kSecParam;
  auto store = OpenLoginKeychain();
  if (store->Locked()) return LockedStatus();
  KeychainItem item;
  int32_t st = store->Find(service, account, &item);
  if (st != kSecSuccess) return st;
  size_t n = item.data.size();
  auto* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!buf) return kSecIO;
  if (n) std::memcpy(buf, item.data.data(), n);
  *out_data = buf;
  *out_len = n;
  return kSecSuccess;
}

int32_t vx_del(const char* service, const char* account) {
  if (!service || !account) return kSecParam;
  auto store = OpenLoginKeychain();
  if (store->Locked()) return LockedStatus();
  return store->Delete(service, account);
}

void vx_errmsg(int32_t status, char* buf, size_t buf_size) {
  if (!buf || buf_size == 0) return;
  std::string msg = KeychainStatusMessage(status);
  if (msg.empty()) msg = "OSStatus " + std::to_string(status);
  std::snprintf(buf, buf_size, "%s", msg.c_str());
}

int vx_keychain_locked() { return OpenLoginKeychain()->Locked() ? 1 : 0; }

int32_t vx_no_ui() {
  g_no_ui_calls.fetch_add(1);
  g_ui_allowed = false;
  return kSecSuccess;
}

bool KeychainUserInteractionAllowed() { return g_ui_allowed; }
int KeychainNoUICalls() { return g_no_ui_calls.load(); }

}  // namespace varnox::platform
