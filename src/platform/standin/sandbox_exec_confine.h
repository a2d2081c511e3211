// Pieces of the Linux sandbox-exec stand-in shared by its main program and its network
// part: the failure exits and the network plan drawn from a parsed profile.
#pragma once

#include <bitset>
#include <string>
#include <vector>

#include "platform/sbpl.h"

namespace varnox::standin {

inline constexpr int kExitProfile = 65;  // the profile is outside the understood subset
inline constexpr int kExitSetup = 71;    // a confinement step failed; nothing was run

[[noreturn]] void Die(int code, const std::string& msg);

struct NetPlan {
  bool open = false;                   // (allow network*): nothing restricted
  bool outbound_open = false;          // (allow network-outbound): only binding restricted
  bool isolate = false;                // no port at all: a network namespace of its own
  std::bitset<65536> connect;          // loopback ports the command may connect to
  std::bitset<65536> bind;             // loopback ports it may bind
  std::vector<std::string> unix_bind;  // directories where it may bind UNIX sockets
};

NetPlan PlanNetwork(const platform::sbpl::Policy& pol);

// Forks the supervisor that answers the command's connect/bind/sendto calls (before the
// namespaces are made, so it stays in the caller's network); returns the socket over which
// the seccomp listener is handed to it.
int StartSupervisor(const NetPlan& plan);
// Loads the seccomp filter of a limited network and passes its listener to the supervisor.
void InstallNetworkFilter(int supervisor_sock);

}  // namespace varnox::standin
