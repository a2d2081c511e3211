// The project API: a small loopback HTTP interface through which an agent or a tool opens a
// work session (/session), reads and writes single workspace files (/file) and settles
// (/settle), authenticated with the machine token or a token scoped to one project. The
// gateway mounts this handler behind its front door; the on-demand server serves it alone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/warnings.h"
#include "httpd/httpd.h"
#include "vault/home/paths.h"

namespace varnox::vault {

// Largest POST /session body and POST /file body.
inline constexpr int64_t kSessionBodyMax = 1 << 20;
inline constexpr int64_t kFileBodyMax = 8 << 20;

// The handler of the routes /healthz, /session, /file and /settle (any other path: 404).
// onWarning is shown what a work start or settle went on past.
httpd::Handler newOnDemandMux(const Paths& paths, std::string token, WarningSink onWarning = {});

// Writes data to the workspace file rel (relative, already checked by SafeWorkspacePath)
// beneath the workspace root: missing parents are made 0700 with mkdirat, and every
// component is opened beneath the root's descriptor following no link. Only a regular file
// with one link is written (created 0600 when missing; an existing file keeps its mode);
// anything else is refused and left unchanged. The caller holds the project lock. A refusal
// of the target wraps ErrWriteTargetRefused.
Status writeWorkspaceFile(std::string_view root, std::string_view rel, std::string_view data);
extern const Error ErrWriteTargetRefused;

// The on-demand server's PID file <root>/gateway/ondemand.pid.
Status WriteOndemandPID(const Paths& paths, int pid);
int ReadOndemandPID(const Paths& paths);
void RemoveOndemandPID(const Paths& paths);

// Serves the project API alone on addr (loopback only) until serving fails.
Status ServeOnDemand(const Paths& paths, std::string_view addr, WarningSink onWarning = {});

}  // namespace varnox::vault
