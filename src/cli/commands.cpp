#include "cli/commands.h"

namespace varnox::cli {

const std::vector<Command>& BuiltinCommands() {
  static const std::vector<Command> table = {
      {"init", cmdInit},
      {"lock", cmdLock},
      {"verify", cmdVerify},
      {"status", cmdStatus},
      {"work", cmdWork},
      {"unlock",
       [](const Words& w) -> Status {
         auto words = UnlockWords(w);
         if (!words) return Fail(words.error());
         return cmdWorkStart(*words);
       }},
      {"settle", cmdSettle},
      {"umount", cmdSettle},
      {"verify-hash", cmdVerifyHash},
      {"backup", cmdBackup},
      {"grant", cmdGrant},
      {"sandbox", cmdSandbox},
      {"gateway", cmdGateway},
      {"ondemand", cmdOndemand},
      {"agent", cmdAgent},
      {"keys", cmdKeys},
      {"passwd", cmdPasswd},
      {"seal", cmdSeal},
      {"acl", cmdACL},
      {"recover", cmdRecover},
      {"rm", cmdRmSoft},
      {"rmfull", cmdRmSoft},
      {"restore", cmdRestore},
      {"purge", cmdPurge},
      {"trash", cmdTrash},
      {"export", cmdExport},
      {"release", cmdRelease},
      {"read", cmdRead},
      {"scan", cmdScan},
      {"guard", cmdGuard},
      {"quarantine", cmdQuarantine},
      {"sweep", cmdSweep},
      {"gate", cmdGate},
      {"audit", cmdAudit},
      {"bundle", cmdBundle},
      {"presence", cmdPresence},
      {"update", cmdUpdate},
      {"agent-config", cmdAgentConfig},
      {"mitm", cmdMitm},
  };
  return table;
}

Words DropEndOfFlags(const Words& words) {
  if (!words.empty() && words[0] == kEndOfFlags) return Words(words.begin() + 1, words.end());
  return words;
}

Result<Words> UnlockWords(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.empty()) return Fail("usage: varnox unlock <project>");
  Words out{words[0], "--full"};
  out.insert(out.end(), words.begin() + 1, words.end());
  return out;
}

}  // namespace varnox::cli
