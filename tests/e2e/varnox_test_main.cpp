// The test build of varnox: the shipped entry with the crash injector installed, so the crash
// tests can stop it at a named step (VARNOX_TEST_CRASH_AT, see base/testing/crash_at.h), and
// with VX_TEST_AGENT_CLOCK_AHEAD=<seconds> an agent run that reads the session's expiry
// that far in the future (the session expires between the command's check and the run's).
// That name lacks the VARNOX_ prefix so it outlives the agent command's clean restart, which
// drops every VARNOX_* variable it does not know.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/fault.h"
#include "base/testing/crash_at.h"
#include "cli/entry.h"
#include "vault/agent/run_agent_testing.h"
#include "vxault/vxault.h"

namespace {

class AheadClock : public varnox::Clock {
 public:
  explicit AheadClock(long seconds) : ahead_(seconds) {}
  varnox::TimePoint Now() const override { return varnox::Now() + std::chrono::seconds(ahead_); }

 private:
  long ahead_;
};

}  // namespace

int main(int argc, char** argv) {
  varnox::testutil::CrashAt crash(varnox::vxault::Root());
  varnox::fault::Install(&crash);
  static std::optional<AheadClock> ahead;
  if (const char* v = std::getenv("VX_TEST_AGENT_CLOCK_AHEAD"); v && *v) {
    ahead.emplace(std::strtol(v, nullptr, 10));
    varnox::vault::SetAgentRunClockForTest(&*ahead);
  }
  return varnox::cli::Main(argc, argv);
}
