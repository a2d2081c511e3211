// The in-process keychain layer under the secret store: item operations over the Security
// framework's wrapper functions (platform/keychain_vx.h), the trusted-application list that
// every item written by varnox carries, and the once-per-process switch that turns dialogs
// off. Internal to the keychain package.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::keychain {

inline constexpr int32_t kStatusNotFound = -25300;
inline constexpr int32_t kStatusDuplicate = -25299;

// An OSStatus and the system's message for it.
struct secErr {
  int32_t status = 0;
  std::string msg;
  // "keychain: <msg> (OSStatus <status>)"
  Error error() const;
};

secErr newSecErr(int32_t status);

std::expected<void, secErr> secSet(std::string_view service, std::string_view account, std::string_view secret);
std::expected<SecretBytes, secErr> secGet(std::string_view service, std::string_view account);
// An absent item counts as success.
std::expected<void, secErr> secDelete(std::string_view service, std::string_view account);
// The failure is the missing-item status.
bool secStatusOf(const secErr& err);

// The installed varnox programs that may read the items without a dialog, in order, each
// only when a file exists there.
std::vector<std::string> trustedBinaries();

}  // namespace varnox::keychain
