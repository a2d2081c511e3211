// The words of `mitm serve`, read by hand: every word must be a flag of the command; a value
// flag takes the next word whatever it looks like (the last occurrence wins, --launch-arg and
// --gui-root repeat), and fails standing last.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/entry.h"

namespace varnox::cli {

inline constexpr const char* kMitmUsage =
    "usage: varnox mitm serve [--port N] [--gateway URL] [--ca-out PATH] [--allow-tunnel] [--agent ID] [--home DIR] "
    "[--launch BIN] [--launch-arg ARG] [--sandbox gui [--gui-keychain] [--gui-pasteboard] [--gui-root DIR] "
    "[--workdir DIR] [--i-accept-screen-recording] [--gui-keep-inner-sandbox]]";

struct MitmFlags {
  int port = 9443;
  std::string gateway = "http://127.0.0.1:9999";
  std::string caOut, caFile, vendorBase;
  bool allowTunnel = false;
  std::string agent, home, launch;
  std::vector<std::string> launchArgs;
  std::string sandbox;
  bool guiKeychain = false, guiPasteboard = false;
  std::vector<std::string> guiRoots;
  std::string workdir;
  bool acceptScreenRecording = false, keepInnerSandbox = false;
};

// The flags, or the first refusal. The gateway URL receives the machine token, so it must be
// http(s) to a loopback address (127.0.0.0/8, ::1) or localhost.
Result<MitmFlags> parseMitmFlags(const Words& words);
// The --gateway URL's port, or 9999 when it does not parse, has none or one below 1.
int mitmGatewayPort(const std::string& url);

}  // namespace varnox::cli
