// The status of one stored project: its record, its session state and key wrapping, and the
// hint to heal a data key held only under the seal. Feeds `status` and `release`.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// The status map (keys sorted; "session" keeps its field order, its key field blanked).
// Called Status in the system's own words; named apart from the Status result type here.
Result<Json> ProjectStatus(const Paths& paths, std::string_view project);

}  // namespace varnox::vault
