// Sandbox profiles: the options record of every sandboxed run and the generator that turns
// it into the SBPL text handed to sandbox-exec. Agent runs, the sandbox command, the doctor's
// probes and the GUI launcher fill SandboxOptions; Profile is a pure function of the options,
// TMPDIR, HOME, the home root and the file system (symbolic links are resolved); it writes
// nothing. The protected paths it re-denies come from protected.h.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::sandbox {

struct SandboxOptions {
  std::string Mode;                        // "read-only", "module-write", "workspace-write" or "full"
  std::string Network;                     // "none", "gateway", "loopback" or "all"
  std::string WorkDir;                     // working directory of the sandboxed command; required
  std::vector<std::string> Modules;        // module-write: relative to WorkDir or absolute
  std::vector<std::string> ExtraWritable;  // writable in every mode
  bool ExcludeTmp = false;                 // leave the temporary directory read-only
  int GatewayPort = 0;                     // below 1: 9999
  std::string VaultRoot;                   // one more vault root to protect
  int ProxyPort = 0;                       // 0: none
  std::string AgentHome;                   // private HOME opened for read and write
  std::map<std::string, std::string> Env;  // laid over the scrubbed environment by Run
  bool AcceptFull = false;
  bool GUI = false;
  bool GUIKeychain = false;
  bool GUIPasteboard = false;
  std::vector<std::string> GUIRoots;
  std::string BundleID;
};

inline constexpr int kDefaultGatewayPort = 9999;

// The profile text, or the first refusal (and no text).
Result<std::string> Profile(const SandboxOptions& opts);

// The absolute form of path with symbolic links resolved; missing trailing components are
// kept after the resolved longest existing ancestor. "" for "".
std::string canonical(std::string_view path);

// Refusals for what may not stand between double quotes in SBPL.
Status safeSBPLPath(std::string_view path);
Status safeSBPLName(std::string_view name);

// $HOME, or "/Users/unknown" when it is unset or empty.
std::string userHome();
// canonical of TMPDIR, or of "/tmp" when it is unset or empty.
std::string tempDir();

// The vault root whose plain/ holds the work directory, when there is one.
bool workspaceCarveOut(std::string_view workdir, const std::vector<std::string>& extra, std::string* root);
bool agentHomeScopeOK(std::string_view agent_home, std::string_view home);
struct denyEntry;
bool guiRootScopeOK(std::string_view root, std::string_view home, const std::vector<denyEntry>& protected_entries);

}  // namespace varnox::sandbox
