// The parts of bundle.h that only the vault package itself (and its tests) calls.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vault/keys/bundle.h"

namespace varnox::vault {

// The manifest read from the JSON of bundle.manifest.json (the reader's text on failure).
Result<BundleManifest> ParseBundleManifest(std::string_view text);

// Lowercase hex SHA-256 over every entry in path order: path, NUL, hex hash, newline.
std::string BundleDigest(const std::map<std::string, std::string>& files);

}  // namespace varnox::vault
