// The crash injector of the test build of the program: VARNOX_TEST_CRASH_AT names the step at
// which the process kills itself with SIGKILL ("name": the first time that step is reached;
// "#n": the n-th step reached, counting every name), and only when HOME and the home root
// both lie under /tmp, so the crash tests can show that every interrupted state is recovered
// by the next command. Before dying it writes "crash-point <n>: <name>" to standard error.
#pragma once

#include <limits.h>
#include <stdlib.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/fault.h"

namespace varnox::testutil {

class CrashAt : public fault::Injector {
 public:
  // root: the home root the process will use.
  explicit CrashAt(const std::string& root) {
    const char* v = ::getenv("VARNOX_TEST_CRASH_AT");
    const char* home = ::getenv("HOME");
    if (v && *v && home && UnderTmp(home) && UnderTmp(root)) want_ = v;
  }
  // Only the crash points count; other steps are passed by.
  Status AtStep(std::string_view step, std::string_view name) override {
    if (want_.empty() || step != "crash-point") return Ok();
    ++reached_;
    bool hit = want_[0] == '#' ? std::to_string(reached_) == want_.substr(1) : want_ == name;
    if (!hit) return Ok();
    std::fprintf(stderr, "crash-point %ld: %.*s\n", reached_, static_cast<int>(name.size()), name.data());
    std::fflush(stderr);
    std::raise(SIGKILL);
    return Ok();
  }

 private:
  // Judged at the resolved location, so a /tmp link into a real home never qualifies.
  static bool UnderTmp(const std::string& path) {
    char buf[PATH_MAX];
    if (path.empty() || !realpath(path.c_str(), buf)) return false;
    return std::string_view(buf).starts_with("/tmp/");
  }

  std::string want_;
  long reached_ = 0;
};

}  // namespace varnox::testutil
