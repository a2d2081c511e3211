#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"

namespace varnox::cli {

Result<vault::Paths> paths() {
  vault::Paths p = vault::DefaultPaths();
  p.TightenExisting();
  // Expired sessions are reaped here once sessions exist.
  std::vector<std::string> messages;
  if (stderrIsTerminal())
    for (const auto& m : messages) Fprintf(stderr, "[ttl] %s\n", m);
  return p;
}

}  // namespace varnox::cli
