#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/lifecycle/reaper.h"

namespace varnox::cli {

Result<vault::Paths> paths() {
  vault::Paths p = vault::DefaultPaths();
  p.TightenExisting();
  std::vector<std::string> messages = vault::ReapExpiredSessions(p);
  if (stderrIsTerminal())
    for (const auto& m : messages) Fprintf(stderr, "[ttl] %s\n", m);
  return p;
}

}  // namespace varnox::cli
