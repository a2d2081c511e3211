// The test build of varnox: the shipped entry with the crash injector installed, so the crash
// tests can stop it at a named step (VARNOX_TEST_CRASH_AT, see base/testing/crash_at.h).
#include "base/fault.h"
#include "base/testing/crash_at.h"
#include "cli/entry.h"
#include "vxault/vxault.h"

int main(int argc, char** argv) {
  varnox::testutil::CrashAt crash(varnox::vxault::Root());
  varnox::fault::Install(&crash);
  return varnox::cli::Main(argc, argv);
}
