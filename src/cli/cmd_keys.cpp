// `keys list|revoke`: the key registry as lines of id, type, project, version and state,
// and revocation of one key. No key material is printed.
#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/dek_access.h"
#include "vault/key_registry.h"

namespace varnox::cli {
namespace {

Status keysList(const vault::Paths& p) {
  auto keys = vault::ListKeys(p);
  if (!keys) return Fail(keys.error());
  if (keys->empty()) {
    Fprintf(stdout, "(no keys)\n");
    return Ok();
  }
  for (const auto& k : *keys) {
    std::string flags;
    if (k.Revoked) flags += " REVOKED";
    if (!k.Rotatable) flags += " FIXED";
    std::string wrap;
    if (k.Type == "dek" && !k.Project.empty()) {
      auto w = vault::DEKWrapState(p, k.Project);
      if (w.env && w.seal) wrap = " wrap=env+seal";
      else if (w.seal) wrap = " wrap=seal-only";
      else if (w.env) wrap = " wrap=env-only";
    }
    Fprintf(stdout, "%-16s type=%-12s project=%s v%d rotatable=%v%s%s\n", k.ID, k.Type, k.Project, k.Version,
            k.Rotatable, flags, wrap);
  }
  return Ok();
}

Status keysRevoke(const vault::Paths& p, const Words& words) {
  if (words.size() < 2) return Fail("usage: varnox keys revoke <id>");
  if (auto s = vault::RevokeKey(p, words[1]); !s) return s;
  Fprintf(stdout, "revoked %s\n", words[1]);
  return Ok();
}

}  // namespace

Status cmdKeys(const Words& words) {
  if (words.empty()) return Fail("usage: varnox keys list|rotate|rekey dek-<proj>|heal-dek <proj>|revoke <id>");
  auto p = paths();
  if (!p) return Fail(p.error());
  const std::string& sub = words[0];
  if (sub == "list") return keysList(*p);
  if (sub == "revoke") return keysRevoke(*p, words);
  return Fail("keys: 未知子命令");
}

}  // namespace varnox::cli
