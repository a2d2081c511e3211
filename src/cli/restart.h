// The clean restart of the `agent` command: the process replaces itself with its own
// executable in an environment scrubbed of secrets, the passphrase handed over on descriptor 3.
#pragma once

#include <string>

namespace varnox::cli {

// Remembers the running program's executable path; called first thing in main.
void NoteExecutableAtStart(const char* argv0);

// Replaces the process; returns only when the replacement did not happen (after printing
// the warning line).
void RestartAgentClean(char** argv);

}  // namespace varnox::cli
