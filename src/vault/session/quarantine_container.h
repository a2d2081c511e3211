// Quarantine containers (.vxq): a plaintext file that must leave its place without being
// destroyed becomes one sealed container in a batch folder under quarantine/, and the file
// is removed only after the container was written and read back intact. The vault's
// workspace quarantine, the copy sweeps and reclaims seal through sealQuarantineFileAs; the
// clean-up and the quarantine command open containers. Format: QUARANTINE_FORMAT.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace varnox::vault {

// Files above this size (512 MiB) are never quarantined; exactly this size is accepted.
inline constexpr int64_t kQuarantineMaxBytes = int64_t(512) << 20;
inline constexpr std::string_view kContainerExt = ".vxq";

// The JSON header inside a container, before the file's content.
struct QHeader {
  std::string ID;        // "q" + 16 hex digits; the container is named <ID>.vxq
  std::string OrigPath;  // where the file came from
  int64_t Size = 0;
  std::string SHA256;  // lowercase hex of the content
  TimePoint ModTime{};
  TimePoint QuarantinedAt{};
  std::string Reason;
  std::string Project;  // omitted when empty
  std::string Batch;    // base name of the batch folder; omitted when empty
};

// One listed container: its path and its header, side by side in JSON.
struct QEntry {
  std::string Container;
  QHeader Header;
};

Json QHeaderJson(const QHeader& h);
Result<QHeader> QHeaderFromJson(const Json& j);
Json QEntryJson(const QEntry& e);

// A fresh quarantine id: "q" and 16 lowercase hex digits of random bytes ("q" and the Unix
// time in nanoseconds only when the random source fails).
std::string newQID();

// Seals the regular file at path (links not followed, at most 512 MiB) into dir/<id>.vxq,
// recording origPath (empty: path), reason and project, reads the container back and only
// then removes the file. Every failure leaves the file where it was. hdr is filled from the
// moment the header exists, also on failure.
Status sealQuarantineFileAs(const std::string& dir, const std::string& path, const std::string& origPath,
                            const std::string& reason, const std::string& project, QHeader& hdr);

// The content of a container; hdr receives its header.
Result<std::string> OpenQuarantineFile(const std::string& path, QHeader& hdr);

}  // namespace varnox::vault
