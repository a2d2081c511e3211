#include "cli/stop_signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace varnox::cli {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool TakeStopSignal(std::chrono::milliseconds timeout) {
  sigset_t set = stopSet();
  if (timeout.count() < 0) {
    int sig = 0;
    return sigwait(&set, &sig) == 0;
  }
  timespec ts{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000000L};
  int r;
  do {
    r = sigtimedwait(&set, nullptr, &ts);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace varnox::cli
