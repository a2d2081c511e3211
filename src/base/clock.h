// The clock seam: code that stamps records, expires sessions, codes and tokens, limits rates
// or dates certificates is handed a Clock instead of reading the system clock itself, so a
// test can hand it one it moves by hand (base/testing/fake_clock.h). SystemClock is the
// operating system's clock; Now() in base/timefmt.h reads it.
#pragma once

#include <chrono>

#include "base/timefmt.h"

namespace varnox {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, UTC, nanosecond resolution.
  virtual TimePoint Now() const = 0;
  // A monotonic reading for intervals (rate windows): it never jumps with the wall time.
  // The operating system's unless a test clock moves its own.
  virtual std::chrono::steady_clock::time_point Steady() const { return std::chrono::steady_clock::now(); }
};

// The operating system's wall clock; lives as long as the program.
const Clock& SystemClock();

}  // namespace varnox
