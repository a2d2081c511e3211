// The start-up reaper: sessions end by the clock, but nothing runs when one expires, so
// every command that works on the home first reaps. Expired sessions are settled with force
// (their workspace quarantined when that fails), plaintext without a live session and the
// half-written workspace of an interrupted work start are quarantined, orphan session keys
// dropped, interrupted settle commits finished, settle's leftover plaintext under run/tmp
// removed, stale staging folders and expired trash entries purged. Each project is handled
// only under its lock, taken without waiting, and its state is read under that lock, so a
// project another process is starting or settling is passed by.
//
// Callers: the command line's paths step (ReapExpiredSessions, each message printed as
// "[ttl] ..." on a terminal, each warning always) and `status` / `gate doctor` (SweepSessionResidue).
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timefmt.h"
#include "base/warnings.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// One human-readable message per action; never fails. What a settle of an expired session
// went on past is added to warnings. clock says when "now" is.
std::vector<std::string> ReapExpiredSessions(const Paths& paths, Warnings* warnings = nullptr,
                                             const Clock& clock = SystemClock());

// Removes markers of expired sessions without workspace and orphan session keys; returns
// how many projects were cleaned (audited "session-sweep" when above 0).
int SweepSessionResidue(const Paths& paths);

}  // namespace varnox::vault
