// `acl`: the keychain access-control state of the root secrets as one compact JSON record.
// Reads only the ACL registry and the environment: no paths step, no keychain query.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "keychain/keychain.h"

namespace varnox::cli {

Status cmdACL(const Words& /*words*/) {
  auto [marked, total] = keychain::ReadACLStats();
  bool inproc = settings::IsOn(settings::kKeychainInproc);
  bool isolated = keychain::IsolatedHome();
  std::string state;
  if (isolated)
    state = "isolated";
  else if (total == 0)
    state = inproc ? "opted-in" : "legacy-path";
  else if (marked == total)
    state = "hardened";
  else
    state = "unhardened";
  Json rec = Json::object();
  rec["inproc"] = inproc;
  rec["isolated"] = isolated;
  rec["marked"] = marked;
  rec["registry"] = keychain::ACLRegistryPath();
  rec["state"] = state;
  rec["total"] = total;
  Fprintf(stdout, "%s\n", WriteJson(rec, {.indent = false, .html_escape = true, .sort_keys = true}));
  return Ok();
}

}  // namespace varnox::cli
