// Package agentconf: the ten coding agents varnox knows, and the takeover of their own
// configuration files: each managed file is pointed at the local model gateway by a writer
// that changes only the keys it names (through the editors json_edit, toml_edit, yaml_edit),
// the first takeover keeps a sealed one-time backup, revert restores it byte for byte and
// status reports the state. Callers: `varnox agent-config`, agent runs (private homes are
// filled with the same writers and CopyManagedFiles), the proxy front end and app launchers
// (VendorHosts, Stack).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::agentconf {

// Format of an adapter's main configuration file: "toml", "yaml", "json", "jsonc" or "none".
using Kind = std::string;
// Network stack of the agent's desktop app: empty or "chromium".
using Stack = std::string;

// What a writer is given: the gateway base URL (no path), the bearer token the agent is to
// send, and the model to select (may be empty).
struct Target {
  std::string BaseURL;
  std::string Token;
  std::string Model;
};

// Current bytes of the file (none when it does not exist) and the target to the new bytes.
// Writers read nothing else (the ZCode one also reads ZCode's template file) and write nothing.
using Writer = std::function<Result<std::string>(const std::optional<std::string>& current, const Target&)>;

struct FileSpec {
  std::string RelPath;
  Writer Write;           // none for a copy-only file
  bool CopyOnly = false;  // only copied into a private home

  std::string AuxPath(const std::string& home) const;
};

// A command-line tool inside an agent's app bundle; Args may hold "{model}" and "{prompt}".
struct BundledCLI {
  std::string AppName;
  std::string RelPath;
  bool NeedsNode = false;
  std::vector<std::string> Args;
};

struct Adapter {
  std::string ID;
  std::string Name;
  agentconf::Kind Kind;
  std::vector<std::string> VendorHosts;
  bool L3Available = false;
  agentconf::Stack Stack;
  std::string RelPath;
  std::string CLI;
  std::vector<std::string> AppKeys;
  std::string Note;
  bool NeedsLoopbackListen = false;
  std::string CustomModelID;
  std::optional<agentconf::BundledCLI> BundledCLI;
  Writer Write;
  std::vector<FileSpec> AuxFiles;

  // home joined with RelPath; empty when there is no main file.
  std::string ConfigPath(const std::string& home) const;
  // Kind is one of the file formats.
  bool SupportsConfig() const;
};

// A file takeover writes.
struct ManagedFile {
  std::string RelPath;
  Writer Write;
};

// The main file (when it has a path and a writer), then every auxiliary file with a writer.
std::vector<ManagedFile> managedFiles(const Adapter& a);

// A fresh list of the ten adapters, in their fixed order.
std::vector<Adapter> Registry();

// The adapter with exactly this id, or none.
std::optional<Adapter> FindAdapter(const std::string& id);

// The model the agent's real configuration selects, or empty (also on any read failure).
std::string ModelFromConfig(const std::string& home, const Adapter& a);

// Copies the main file and every auxiliary file that exists under srcHome to dstHome (0600,
// directories 0700); returns the relative paths copied.
Result<std::vector<std::string>> CopyManagedFiles(const std::string& srcHome, const std::string& dstHome,
                                                  const Adapter& a);

}  // namespace varnox::agentconf
