// Test program: the varnox entry with the accepted app-bundle location moved to a test
// bundle (VARNOX_TEST_APP_BUNDLE_PREFIX, read by this test program only; the shipped varnox
// has no such switch), so the signed-app rule can be passed under a stand-in-signed bundle.
#include <cstdlib>

#include "cli/entry.h"
#include "grant/parent_app_testing.h"

int main(int argc, char** argv) {
  if (const char* prefix = std::getenv("VARNOX_TEST_APP_BUNDLE_PREFIX"); prefix && *prefix)
    varnox::grant::SetAcceptedBundlePrefixesForTest({prefix});
  return varnox::cli::Main(argc, argv);
}
