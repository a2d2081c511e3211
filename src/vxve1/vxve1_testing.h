// Test hooks of the container (test targets only: vx_vxve1_testing).
#pragma once

namespace varnox::vxve1 {

// Forgets the cached installation key, so the next use loads (or creates) it anew.
void ForgetKeyForTest();

}  // namespace varnox::vxve1
