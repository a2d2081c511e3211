// The parts of passwd_mode.h that only the vault package itself calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "vault/home/paths.h"
#include "vault/keys/passwd_mode.h"

namespace varnox::vault {

// Test hook: PasswdOff's final rename of the new master.vxk into place fails while on.
void FailMasterCommitForTest(bool on);

}  // namespace varnox::vault
