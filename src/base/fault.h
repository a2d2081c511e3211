// Fault injection at named steps (after LevelDB's FaultInjectionTestEnv): work start,
// settle, backups and the reaper call Step at each point whose interruption the next command
// must recover from. A test build of the program installs an Injector that kills or fails the
// process at a chosen step (the crash matrix runs that build); the shipped program installs
// none, and Step then does nothing.
#pragma once

#include <string_view>

namespace varnox::fault {

class Injector {
 public:
  virtual ~Injector() = default;
  // Called at every step reached, in order.
  virtual void AtStep(std::string_view name) = 0;
};

void Step(std::string_view name);

// The process's injector (nullptr: none). Installed once by a test program's main before
// any operation runs.
void Install(Injector* injector);

}  // namespace varnox::fault
