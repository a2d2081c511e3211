// `seal status|init|remove`: the seal key pair's presence, creation, and removal (removal
// only when the signed app is the parent).
#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "grant/parent_app.h"
#include "vault/keys/seal.h"

namespace varnox::cli {

Status cmdSeal(const Words& words) {
  if (words.empty()) return Fail("usage: varnox seal status|init|remove");
  const std::string& sub = words[0];
  if (sub == "remove" && !grant::parentIsSignedApp())
    return Fail(Error("seal remove: 仅 App 按钮可触发", grant::ErrNotApp));
  auto p = paths();
  if (!p) return Fail(p.error());
  if (sub == "init") {
    if (auto s = vault::SealEnsure(*p); !s) return s;
    Fprintf(stdout, "seal keypair ready: %s/seal/\n", p->Root);
    return Ok();
  }
  if (sub == "remove") {
    if (auto s = vault::SealRemove(*p); !s) return s;
    Fprintf(stdout, "seal keypair removed（已解除封装密钥对）\n");
    return Ok();
  }
  if (sub == "status") {
    auto st = vault::SealStatus(*p);
    if (!st) return Fail(st.error());
    Fprintf(stdout, "seal_initialized= %v\n", *st);
    return Ok();
  }
  return Fail("seal: 未知子命令");
}

}  // namespace varnox::cli
