// The session marker plain/.varnox-active-<project>, the session states it and the session
// data key give a project, and the operation table that every vault operation consults
// (checkOp) before acting. Work start writes the marker; settle, the reaper, rekey, release
// and soft delete remove it; the agent runtime and containment read it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct Session {
  std::string Project;
  TimePoint StartedAt{};
  int64_t TTL = 0;
  TimePoint ExpiresAt{};
  std::vector<std::string> Released;  // "released": null when empty
  std::vector<std::string> Modules;   // "modules": [] when empty
  bool Materializing = false;         // left out when false
  // "dek_b64" of an older layout: read so it can be shown blank, never honoured as a key.
  std::string DEK;
};

Json SessionJson(const Session& s);
Result<Session> ParseSession(std::string_view text);

// Reads and decodes the marker; read errors are the OS's, decode errors "vault: ...".
Result<Session> loadSession(const Paths& paths, std::string_view project);
// Writes the marker (atomic, 0600; the plain directory is created 0700 when missing).
Status saveSession(const Paths& paths, const Session& s);

using SessionState = std::string;
inline const SessionState StateNone = "none";
inline const SessionState StateActive = "active";
inline const SessionState StateExpired = "expired";
inline const SessionState StateOrphanDEK = "orphan-dek";
inline const SessionState StateCorrupt = "corrupt";

using Op = std::string;
inline const Op OpWorkStart = "work-start";
inline const Op OpRekey = "rekey";
inline const Op OpRotate = "rotate";
inline const Op OpSealRotate = "seal-rotate";
inline const Op OpSettle = "settle";
inline const Op OpRelease = "release";
inline const Op OpDelete = "delete";
inline const Op OpPurge = "purge";
inline const Op OpRead = "read";

// "op denied by session state": wrapped by every refusal of checkOp.
extern const Error ErrOpDenied;

// Never fails: an unreadable marker counts as absent, an unparsable one as corrupt. A session
// has expired when clock's time is at or past its expiry.
SessionState StateOf(const Paths& paths, std::string_view project, const Clock& clock = SystemClock());
SessionState StateOfAt(const Paths& paths, std::string_view project, TimePoint now);

// Empty when the table allows op in the project's state, else OpDenyReason.
Status checkOp(const Paths& paths, std::string_view project, std::string_view op);

Error OpDenyReason(std::string_view op, std::string_view state, std::string_view project);

}  // namespace varnox::vault
