// Export records control/exports.json: every destination the export command wrote plaintext
// to, so that the mount sweep of a later settle finds the folder again and takes the copies
// back. A JSON array (two-space indent) in recording order, written in place without a lock.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct ExportRecord {
  std::string Project;
  std::string Dest;                // the destination folder
  std::vector<std::string> Files;  // "files": null when empty
  TimePoint TS{};                  // UTC, to the second
};

// Appends one record stamped now; the control folder is made 0700, the file 0600 when new.
Status RecordExport(const Paths& paths, const std::string& project, const std::string& dest,
                    const std::vector<std::string>& files);
// The records; none when the file is missing, unreadable or damaged.
std::vector<ExportRecord> LoadExportRecords(const Paths& paths);
// Drops every record whose Dest is exactly dest (of any project); errors ignored.
void RemoveExportRecord(const Paths& paths, const std::string& dest);

}  // namespace varnox::vault
