// The secret scan: credentials written into the files of a folder (or one file), found line
// by line by five fixed rules and reported with a masked preview, so that the report never
// shows a credential whole. It only reads, through the bounded reads of safewalk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::vault {

// One matching line. JSON keys: "path", "line", "rule", "preview".
struct Finding {
  std::string Path;  // relative to the scanned folder ("/"-separated), or the file's base name
  int Line = 0;      // from 1
  std::string Rule;
  std::string Preview;  // the masked line
};

inline constexpr int64_t kSecretScanMaxFile = int64_t(2) << 20;  // larger files are skipped
inline constexpr size_t kSecretScanMaxLine = size_t(1) << 20;    // a longer line ends the file

// The findings of the file or tree at path: files in order, lines in order, rules in rule
// order within a line. Never fails: missing paths, unreadable or oversized files, reads that
// time out and non-text files give no findings.
Result<std::vector<Finding>> ScanPath(const std::string& path);

// The files of the tree under dir to scan, relative and sorted by bytes: the top-level .git
// and .varnox* entries, AppleDouble "._*" files, links and special files left out.
std::vector<std::string> scanFilesTolerant(const std::string& dir);

// Appends the findings of the file at readPath, reported as reportPath.
void scanFile(const std::string& reportPath, const std::string& readPath, std::vector<Finding>& out);

// The line with every rule match and every quoted run of 8 or more characters masked, cut to
// 20 bytes, "…" and the last 8 bytes when longer than 40 bytes.
std::string maskPreview(std::string_view line);

}  // namespace varnox::vault
