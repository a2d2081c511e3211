// The parts of hash_manifest.h that only the vault package itself calls.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "vault/home/paths.h"
#include "vault/store/hash_manifest.h"

namespace varnox::vault {

Json HashManifestJson(const HashManifest& h);

}  // namespace varnox::vault
