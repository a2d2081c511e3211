// `verify <project> [--module m]`: prove a stored project (or one module) whole.
#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/store/verify.h"

namespace varnox::cli {

Status cmdVerify(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.empty()) return Fail("usage: varnox verify <project> [--module m]");
  auto p = paths();
  if (!p) return Fail(p.error());
  const std::string& project = words[0];
  std::string module;
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (words[i] == "--module") module = words[++i];
  if (!module.empty()) {
    auto ok = vault::VerifyModule(*p, project, module);
    if (!ok) return Fail(Errorf("verify module %s FAILED: %v", module, ok.error()));
    Fprintf(stdout, "verify-module OK %s\n", module);
    return Ok();
  }
  auto ok = vault::Verify(*p, project);
  if (!ok) return Fail(Errorf("verify FAILED: %v", ok.error()));
  Fprintf(stdout, "verify OK\n");
  return Ok();
}

}  // namespace varnox::cli
