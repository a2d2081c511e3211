// The account's login keychain as varnox needs it: generic-password items keyed by service
// and account, each with its list of trusted applications, and the keychain's lock state.
// On macOS this is the Security framework (reached through keychain_vx.h and the `security`
// tool). On Linux both of those are stand-ins over FileKeychainStore, one store per account,
// so the tool route and the in-process route of the secret store see one keychain.
//
// Statuses are OSStatus values as the Security framework gives them (0 on success).
//
// File store layout (see standin_control.h for where it lives and its control files):
//   <dir>/items/<sha256 hex of service NUL account>.item   one item, mode 0600, written
//                                                          through the atomic file write
//   <dir>/.lock     flock: shared for reads, exclusive for changes (safe across processes)
//   <dir>/locked    present: the keychain is locked; item operations fail with
//                   errSecInteractionNotAllowed until it is removed (unlock)
//   <dir>/fail-write  present: adds and deletes fail with errSecIO
// The directory moves with VARNOX_STANDIN_KEYCHAIN_DIR (tests must set it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::platform {

// OSStatus values used by the keychain layer and its stand-ins.
inline constexpr int32_t kSecSuccess = 0;
inline constexpr int32_t kSecDuplicateItem = -25299;
inline constexpr int32_t kSecItemNotFound = -25300;
inline constexpr int32_t kSecInteractionNotAllowed = -25308;
inline constexpr int32_t kSecNotAvailable = -25291;
inline constexpr int32_t kSecIO = -36;
inline constexpr int32_t kSecParam = -50;
inline constexpr int32_t kSecUserCanceled = -128;

// The system's message for a status; empty when it has none.
std::string KeychainStatusMessage(int32_t status);

inline constexpr char kKeychainDirEnv[] = "VARNOX_STANDIN_KEYCHAIN_DIR";
inline constexpr char kKeychainLockedFile[] = "locked";

struct KeychainItem {
  std::string service;
  std::string account;
  SecretBytes data;
  bool has_access = false;                // an access object was attached
  std::vector<std::string> trusted_apps;  // its trusted applications, in order
};

class KeychainStore {
 public:
  virtual ~KeychainStore() = default;
  virtual bool Locked() = 0;
  // Adds the item; an existing (service, account) is kSecDuplicateItem unless replace.
  virtual int32_t Add(const KeychainItem& item, bool replace) = 0;
  virtual int32_t Find(std::string_view service, std::string_view account, KeychainItem* out) = 0;
  virtual int32_t Delete(std::string_view service, std::string_view account) = 0;
  // (service, account) of every item, in no particular order.
  virtual int32_t List(std::vector<std::pair<std::string, std::string>>* out) = 0;
};

class FileKeychainStore final : public KeychainStore {
 public:
  explicit FileKeychainStore(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  bool Locked() override;
  int32_t Add(const KeychainItem& item, bool replace) override;
  int32_t Find(std::string_view service, std::string_view account, KeychainItem* out) override;
  int32_t Delete(std::string_view service, std::string_view account) override;
  int32_t List(std::vector<std::pair<std::string, std::string>>* out) override;

  // lock-keychain / unlock-keychain.
  Status SetLocked(bool locked);
  // Test control: make every add and delete fail.
  Status SetFailWrite(bool on);
  // Test control: make the `security` stand-in sleep this long before acting (0: off).
  Status SetHangSeconds(int seconds);

 private:
  std::string dir_;
};

// The directory of this account's login keychain stand-in.
std::string LoginKeychainDir();
// This account's login keychain.
std::unique_ptr<FileKeychainStore> OpenLoginKeychain();

}  // namespace varnox::platform
