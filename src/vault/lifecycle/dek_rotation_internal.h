// The parts of dek_rotation.h that only the vault package itself calls.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "vault/home/paths.h"
#include "vault/lifecycle/dek_rotation.h"

namespace varnox::vault {

// Test hooks: a function called at each step of a rekey with the step's name (a crash test
// ends the process there), and a switch that makes rekey rewrite the live folder in place,
// as on a file system that cannot swap folders.
void SetRekeyStepHookForTest(std::function<void(std::string_view step)> hook);
void ForceInPlaceRekeyForTest(bool on);

}  // namespace varnox::vault
