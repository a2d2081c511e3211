// The test double of the fault seam: a function called at every step, installed for the
// double's lifetime (one at a time), e.g.
//   testutil::FaultInjector faults([](std::string_view step, std::string_view) -> Status {
//     return step == "passwd-master-commit" ? Fail("rename: I/O error") : Ok();
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/fault.h"

namespace varnox::testutil {

class FaultInjector : public fault::Injector {
 public:
  using Fn = std::function<Status(std::string_view step, std::string_view detail)>;
  explicit FaultInjector(Fn fn) : fn_(std::move(fn)) { fault::Install(this); }
  ~FaultInjector() override { fault::Install(nullptr); }
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;
  Status AtStep(std::string_view step, std::string_view detail) override { return fn_(step, detail); }

 private:
  Fn fn_;
};

// Passes step `after` times, then fails it with message every time it comes again; other
// steps pass.
inline FaultInjector::Fn FailStepAfter(std::string step, int after, std::string message) {
  return [step = std::move(step), left = after, message = std::move(message)](std::string_view s,
                                                                              std::string_view) mutable -> Status {
    if (s != step) return Ok();
    if (left == 0) return Fail(Error(message));
    --left;
    return Ok();
  };
}

}  // namespace varnox::testutil
