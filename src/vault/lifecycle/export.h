// Plaintext out of the store, in the three ways the vault tracks: Export decrypts a stored
// project into a folder the user names (the project stays), release (Export with Outside)
// writes every stored file there after a passing verification and then removes every trace
// of the project from the store, and ReadData / ReadOne hand out one file that the live
// work session released. Callers: the `export`, `release` and `read` commands and the
// project API's file reads. Grant codes, export records and the destination's mount marker
// are the callers' business.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/warnings.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct ExportOptions {
  bool AllowSensitive = false;       // secret files are written too
  bool Outside = false;              // release: the project leaves the store afterwards
  std::vector<std::string> Modules;  // only these modules; empty: every module
  Warnings* WarnTo = nullptr;        // a release's unsettled plaintext sealed first
};

// Writes the selected files below dest (folders 0700, files (mode & 0700) | 0600, each through
// a temporary file in its checked folder, never through a link) and, with Outside, removes
// the project. *written holds the number of files written, also on failure. A destination in
// the home root is refused; a release that would leave a file behind (module list, secrets
// withheld) is refused before anything is written; a release over a workspace that still
// holds files seals it into quarantine first. Audits "export" once a file was written or the
// call succeeded.
Status Export(const Paths& paths, std::string_view project, const std::string& dest, ExportOptions opts,
              int* written = nullptr);

// The stored bytes of rel while the project's live session released exactly that path; a
// secret file never. Refusals audit "read-denied".
Result<std::string> ReadData(const Paths& paths, std::string_view project, std::string_view rel);

// ReadData into target: "" or "-" is standard output, anything else is written atomically
// with mode 0600.
Status ReadOne(const Paths& paths, std::string_view project, std::string_view rel, const std::string& target);

}  // namespace varnox::vault
