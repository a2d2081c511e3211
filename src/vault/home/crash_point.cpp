#include "vault/home/crash_point.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef VARNOX_CRASH_POINTS
#include <unistd.h>

#include <climits>

#include "vxault/vxault.h"
#endif

namespace varnox::vault {

#ifdef VARNOX_CRASH_POINTS
namespace {

// Both judged at their resolved locations, so a /tmp link into a real home never qualifies.
bool UnderTmp(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || !realpath(path.c_str(), buf)) return false;
  return std::string_view(buf).starts_with("/tmp/");
}

}  // namespace

void crashPoint(std::string_view name) {
  static const std::string want = [] {
    const char* v = std::getenv("VARNOX_TEST_CRASH_AT");
    if (!v || !*v) return std::string();
    const char* home = std::getenv("HOME");
    if (!home || !UnderTmp(home) || !UnderTmp(vxault::Root())) return std::string();
    return std::string(v);
  }();
  static long reached = 0;
  if (want.empty()) return;
  ++reached;
  bool hit = want[0] == '#' ? std::to_string(reached) == want.substr(1) : want == name;
  if (!hit) return;
  std::fprintf(stderr, "crash-point %ld: %.*s\n", reached, static_cast<int>(name.size()), name.data());
  std::fflush(stderr);
  std::raise(SIGKILL);
}
#else
void crashPoint(std::string_view) {}
#endif

}  // namespace varnox::vault
