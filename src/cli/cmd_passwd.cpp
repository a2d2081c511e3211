// `passwd set|off|status`: switches the master key between passphrase wrapping and a
// keychain KEK (only when the signed app is the parent), or reports the mode.
#include <cstdio>

#include "base/json.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "crypto/crypto.h"
#include "grant/parent_app.h"
#include "vault/keys/passphrase.h"
#include "vault/keys/passwd_mode.h"

namespace varnox::cli {

Status cmdPasswd(const Words& words) {
  if (words.empty()) return Fail("usage: varnox passwd set|off|status");
  const std::string& sub = words[0];
  // Refused before the home is touched and before any passphrase is read.
  if ((sub == "set" || sub == "off") && !grant::parentIsSignedApp())
    return Fail(Error(Sprintf("passwd %s: 仅 App 按钮可触发", sub), grant::ErrNotApp));
  auto p = paths();
  if (!p) return Fail(p.error());
  if (sub == "set") {
    std::string pass = vault::Passphrase();
    if (pass.empty()) return Fail("passwd set: 请提供新口令（≥8 位）：App 走 stdin 管道，或 export VARNOX_PASSPHRASE");
    auto s = vault::PasswdSet(*p, pass);
    crypto::Zero(pass);
    if (!s) return s;
    Fprintf(stdout, "passwd enabled (pbkdf2-sm3); .kek 已删除\n");
    return Ok();
  }
  if (sub == "off") {
    std::string pass = vault::Passphrase();
    if (pass.empty()) return Fail("passwd off: 请提供当前口令（App 走 stdin 管道，或 export VARNOX_PASSPHRASE）");
    auto s = vault::PasswdOff(*p, pass);
    crypto::Zero(pass);
    if (!s) return s;
    Fprintf(stdout, "passwd disabled; 本地 .kek 已重建\n");
    return Ok();
  }
  if (sub == "status") {
    auto st = vault::GetPasswdStatus(*p);
    if (!st) return Fail(st.error());
    Fprintf(stdout, "%s\n", WriteJson(vault::PasswdStatusJson(*st), {.indent = true}));
    return Ok();
  }
  return Fail("passwd: 未知子命令");
}

}  // namespace varnox::cli
