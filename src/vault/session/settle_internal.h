// The parts of settle.h that only the vault package itself calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "vault/home/paths.h"
#include "vault/session/settle.h"

namespace varnox::vault {

// SettleOpts for a caller that already holds the project lock.
Result<Json> settleUnderLock(const Paths& paths, std::string_view project, const SettleOptions& opts);

// Settle moves the workspace out after its commit and only then removes the session marker
// and key. A marker whose (finished, not materializing) session has no workspace any more,
// with no commit of the project pending, is what a settle killed in between leaves: it is
// ended as that settle would have ended it (marker and key removed, audited
// "settle-session-ended"). The caller holds the project lock and has finished the project's
// journaled commits. True when a session was ended.
bool endSessionWithoutWorkspace(const Paths& paths, std::string_view project);

// (true, reason) while the lease exists or, in an active session, an entry of the workspace
// changed within the quiet window.
std::pair<bool, std::string> DetectActiveEdits(const Paths& paths, std::string_view project, int64_t quietSeconds);

// The pass for signing the vault hash: VARNOX_SEAL_PASS when set and not empty, else the
// vault passphrase; empty when neither is at hand.
std::string vaultSignaturePass();

}  // namespace varnox::vault
