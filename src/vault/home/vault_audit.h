// The vault's audit stream audit/vault.jsonl: every change of stored state in the vault and
// several refusals leave one record there. The agent runtime, containment and the command
// line append their vault events through Audit too.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// Appends fields (an object; null means an empty one) with "event" set to the event name
// and "ts" to the current UTC time (RFC 3339, up to nine fraction digits), replacing any the
// caller gave. Callers ignore the error so that an audit failure never stops the operation
// it reports (vault initialisation on the keychain branch is the one exception).
Status Audit(const Paths& paths, std::string_view event, Json fields = Json());

// The current time in UTC, stamped on key records.
TimePoint nowUTC();

}  // namespace varnox::vault
