// Fault injection at named steps (after LevelDB's FaultInjectionTestEnv): the operations
// whose interruption or failure the next command must survive call Step at each such point
// (work start, settle and its record swap, backups, rekey, the passphrase-mode switch, key
// draws, ingest's file reads). A test installs an Injector that fails a step, stops the
// process there or changes the file system under it; the test build of the program installs
// one that kills itself at a chosen step (the crash matrix). The shipped program installs
// none, and Step then does nothing and succeeds.
#pragma once

#include <string_view>

#include "base/error.h"

namespace varnox::fault {

class Injector {
 public:
  virtual ~Injector() = default;
  // Called at every step reached, in order; detail names what the step works on (a file, a
  // record) where that matters. An error makes the step fail with it.
  virtual Status AtStep(std::string_view step, std::string_view detail) = 0;
};

Status Step(std::string_view step, std::string_view detail = {});

// The process's injector (nullptr: none). A test program installs one before any operation
// runs; a test for its own length (base/testing/fault_injector.h).
void Install(Injector* injector);

}  // namespace varnox::fault
