#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/lifecycle/reaper.h"

namespace varnox::cli {

void PrintWarnings(const Warnings& warnings) {
  for (const auto& w : warnings) Fprintf(stderr, "%s\n", w);
}

Result<vault::Paths> paths() {
  vault::Paths p = vault::DefaultPaths();
  p.TightenExisting();
  Warnings warnings;
  std::vector<std::string> messages = vault::ReapExpiredSessions(p, &warnings);
  PrintWarnings(warnings);
  if (stderrIsTerminal())
    for (const auto& m : messages) Fprintf(stderr, "[ttl] %s\n", m);
  return p;
}

}  // namespace varnox::cli
