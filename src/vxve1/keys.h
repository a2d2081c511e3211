// The installation key of the container and the two sub-keys derived from it. Internal to
// vxve1 (tests use it to build containers by hand).
#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::vxve1 {

// Nine-byte labels appended to the installation key, no counter byte.
inline constexpr std::string_view kLabelEnc = "vxve1-enc";
inline constexpr std::string_view kLabelMac = "vxve1-mac";
static_assert(kLabelEnc.size() == 9 && kLabelMac.size() == 9);

inline constexpr std::string_view kKeychainService = "varnox";
inline constexpr std::string_view kKeychainAccount = "vxve1-key";
inline constexpr std::string_view kKeyFileName = ".vxve1-key";

// The installation key: loaded or created once per process, then cached.
Result<SecretBytes> masterKey();

// Where masterKey caches the key: set once under mu and then only read, so a cached key is
// taken without waiting.
struct KeyCache {
  std::mutex mu;
  std::atomic<SecretBytes*> key{nullptr};
};
KeyCache& keyCache();

struct SubKeys {
  SecretBytes enc;  // first 16 bytes of SM3(K || kLabelEnc)
  SecretBytes mac;  // SM3(K || kLabelMac)
};
SubKeys DeriveSubKeys(const SecretBytes& key);

}  // namespace varnox::vxve1
