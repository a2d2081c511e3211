// Launching one desktop agent app behind the intercepting proxy (`mitm serve --launch`): a
// private HOME with copies of the app's own configuration, the proxy and trust-bundle
// environment, and for Chromium-based apps the proxy flag and the leaf pins; directly or in
// the gui sandbox tier (allow-listed agents only). The command waits for the app or for
// SIGINT/SIGTERM, which kills the app's whole process group.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::cli {

struct launchOptions {
  std::string Agent;
  std::string Home;  // empty: <root>/run/gui-home/<Agent>
  std::string Launch;
  std::vector<std::string> LaunchArgs;
  int ProxyPort = 0;
  std::string CAPath;
  // The running proxy's leaf pins for its interception set (LeafSPKIs).
  std::function<Result<std::vector<std::string>>()> LeafSPKIs;
  int GatewayPort = 0;
  std::string Sandbox;  // "gui" or empty
  bool GUIKeychain = false;
  bool GUIPasteboard = false;
  std::vector<std::string> GUIRoots;
  std::string WorkDir;  // empty: the private HOME
  bool AcceptScreenRecording = false;
  bool KeepInnerSandbox = false;
};

// The adapter IDs the gui sandbox tier is open to.
const std::set<std::string>& guiSandboxAllowlist();

Status launchGUI(launchOptions o);
Status launchGUISandboxed(const std::map<std::string, std::string>& env, const launchOptions& o);
// args with "--proxy-server=127.0.0.1:<port>" and the pin list appended unless present.
std::vector<std::string> chromiumLaunchArgs(std::vector<std::string> args, int proxyPort,
                                            const std::vector<std::string>& pins);
// Processes (other than this one) whose command line begins with exe and is no helper.
std::vector<pid_t> runningInstances(const std::string& exe);

// Waits for the started app or the first SIGINT/SIGTERM (blocked by the caller beforehand);
// a signal kills the app's group and is a success ("mitm proxy stopped").
Status waitForApp(pid_t pid);

}  // namespace varnox::cli
