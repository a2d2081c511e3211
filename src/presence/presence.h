// varnox-presence, the presence helper: a separate small program that tells its caller which
// device-owner authentication the Mac offers (check) and whether the owner is present now
// (require: the system prompt, biometrics or the login password). It keeps no state and
// touches no file of the home; its whole interface is the command line, one line of output
// and the exit status. The main program never starts it.
#pragma once

#include <string>
#include <string_view>

#include "platform/local_auth.h"

namespace varnox::presence {

// Exit statuses of the presence protocol.
inline constexpr int kExitOK = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;
inline constexpr int kExitUnavailable = 5;

// "touchid", "faceid", "opticid" or "password" for the context's biometry type.
std::string biometryName(const platform::LocalAuthContext& ctx);

// Writes message and a newline to standard error and ends the process with status.
[[noreturn]] void fail(std::string_view message, int status = 1);

// The program: argv[1] is check (also when absent) or require with argv[2] the reason.
// Ends the process.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace varnox::presence
