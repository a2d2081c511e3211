// Settle: ends a work session by sealing what the agents left in the workspace back into the
// project's store through a verified commit (settle_stage.h), then moving the plaintext out
// and removing it, the session marker and the session data key. Callers: the `settle`
// command, agent runs, the project API's /settle and the start-up reaper (which holds the
// project lock already and calls settleUnderLock). Signing the new vault hash afterwards is
// the caller's step (SignVaultHash).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/warnings.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct SettleOptions {
  // Set equal to Force by the command-line callers; settle does not read it.
  bool Confirmed = false;
  // Skip the check for an agent still writing (the lease and the quiet window).
  bool Force = false;
  // The quiet window of that check in seconds; below 1 means 5.
  int64_t QuietSeconds = 0;
  // Where settle adds what it went on past (a failed automatic backup).
  Warnings* WarnTo = nullptr;
};

// Wrapped by settle's refusal while an agent is still writing (the lease, or changes within
// the quiet window).
extern const Error ErrStillWriting;

// The edit lease: while plain/<project>/.lease exists settle refuses unless forced.
inline constexpr std::string_view kEditLease = ".lease";

// Takes the project lock (waiting) and settles. The result map has the keys "project",
// "modified", "deleted", "added", "files", "vault_hash", "ok", "plain_cleaned", and, only when
// not empty, "secret_write_skipped" and "not_sealed" (workspace entries that are not
// regular files or are larger than kMaxIngestFileSize, which are never sealed), and, only when
// not zero, "quarantined": the files moved out that the store does not hold (passed by the
// scan, changes not taken) are sealed into an "orphan-plain" quarantine batch before the
// moved-out folder goes; what cannot be sealed stays under run/tmp for the start-up reaper.
Result<Json> SettleOpts(const Paths& paths, std::string_view project, const SettleOptions& opts);

// Signs the SM3 digest of the vault hash's text with the seal key and writes
// vault/<project>/vault.sig (0600), when the seal public key exists, the hash is not empty
// and a pass is at hand. True when a signature was written.
bool SignVaultHash(const Paths& paths, std::string_view project, std::string_view vaultHash);

}  // namespace varnox::vault
