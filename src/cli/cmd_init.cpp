// `init`: creates the store (master key, home layout, seal key pair) once per home.
#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/keys/init.h"

namespace varnox::cli {

Status cmdInit(const Words& /*words*/) {
  auto p = paths();
  if (!p) return Fail(p.error());
  if (auto s = vault::InitMaster(*p); !s) return s;
  Fprintf(stdout, "initialized: %s\n", p->Root);
  return Ok();
}

}  // namespace varnox::cli
