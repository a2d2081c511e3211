// The parts of ingest.h that only the vault package itself calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "vault/home/paths.h"
#include "vault/store/ingest.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/meta.h"

namespace varnox::vault {

// Test hook: called with each scanned file's relative path just before Lock reads it.
void SetIngestReadHookForTest(std::function<void(const std::string& rel)> hook);

}  // namespace varnox::vault
