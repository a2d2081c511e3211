// Work start: opens a timed work session on one project by decrypting the selected files
// into the workspace plain/<project>/, writing the session marker and keeping the data key
// for the session, so that agents can work on plaintext until settle seals it back.
// Callers: the `work start` and `unlock` commands (after the grant check), agent runs and
// the project API's session start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/warnings.h"
#include "vault/home/paths.h"
#include "vault/session/session.h"

namespace varnox::vault {

inline constexpr int64_t kDefaultSessionTTL = 7200;
// The longest session (ten years): well inside the clock's range, so the expiry never wraps.
inline constexpr int64_t kMaxSessionTTL = 315360000;

// The selection of files to release. Only, when not empty, decides alone.
struct WorkStartOptions {
  std::vector<std::string> Modules;
  std::vector<std::string> Only;
  // Where work start adds what it went on past (stale plaintext moved into quarantine).
  Warnings* WarnTo = nullptr;
  // Told at once when the project lock is not free within a second (a settle or rekey holds
  // it), so that the wait is not taken for a hang.
  WarningSink OnLockWait;
  // Dates the session's start (its expiry follows from the TTL); null: the system clock.
  const Clock* SessionClock = nullptr;
};

// Takes the project lock (waiting), checks the read passphrase, defaults a TTL below 1 to
// 7200 seconds and runs workStart under the lock. A TTL above kMaxSessionTTL is refused.
Result<Session> WorkStart(const Paths& paths, std::string_view project, int64_t ttl, bool allowSensitive,
                          const WorkStartOptions& opts);

}  // namespace varnox::vault
