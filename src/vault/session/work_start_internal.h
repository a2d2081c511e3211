// The parts of work_start.h that only the vault package itself calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vault/home/paths.h"
#include "vault/session/session.h"
#include "vault/session/work_start.h"

namespace varnox::vault {

// The body of WorkStart; the caller holds the project lock and has defaulted the TTL.
Result<Session> workStart(const Paths& paths, std::string_view project, int64_t ttl, bool allowSensitive,
                          const WorkStartOptions& opts);

// An exact path; a pattern with "*" ("**" any run, "*" any run without "/", everything
// else literal) over the whole path; otherwise a directory prefix.
bool matchPathOnly(std::string_view pattern, std::string_view path);

}  // namespace varnox::vault
