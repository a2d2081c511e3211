// Test hooks of the signed-app check (test targets only: vx_grant_testing).
#pragma once

#include <string>
#include <vector>

namespace varnox::grant {

// Replaces the accepted bundle locations (an empty list restores the built-in ones).
void SetAcceptedBundlePrefixesForTest(std::vector<std::string> prefixes);
// Forgets every cached verdict.
void ResetVerdictCacheForTest();

}  // namespace varnox::grant
