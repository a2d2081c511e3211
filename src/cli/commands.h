// The dispatch table of command words; each command lives in its own cmd_*.cpp.
#pragma once

#include <string_view>
#include <vector>

#include "base/warnings.h"
#include "cli/entry.h"
#include "vault/home/paths.h"

namespace varnox::cli {

const std::vector<Command>& BuiltinCommands();

// The first store step of every command that touches the store: the home paths, tightened,
// with expired sessions reaped ("[ttl]" lines on a terminal only).
Result<vault::Paths> paths();

// "--" ends a command's flags: the word after it is the project however it looks. For the
// commands whose first word is the project, one leading "--" is dropped here.
inline constexpr std::string_view kEndOfFlags = "--";
Words DropEndOfFlags(const Words& words);

// Commands of the unlock word: "usage: varnox unlock <project>" or the words for work start.
Result<Words> UnlockWords(const Words& words);

// Store commands.
Status cmdLock(const Words& words);
Status cmdVerify(const Words& words);
Status cmdStatus(const Words& words);
Status cmdVerifyHash(const Words& words);
Status cmdBackup(const Words& words);
Status cmdRead(const Words& words);
Status cmdScan(const Words& words);

// Export and release commands.
Status cmdExport(const Words& words);
Status cmdRelease(const Words& words);

// Key custody commands.
Status cmdInit(const Words& words);
Status cmdKeys(const Words& words);
Status cmdPasswd(const Words& words);
Status cmdSeal(const Words& words);
Status cmdACL(const Words& words);
Status cmdRecover(const Words& words);

// Trash commands.
Status cmdRmSoft(const Words& words);
Status cmdRestore(const Words& words);
Status cmdPurge(const Words& words);
Status cmdTrash(const Words& words);

// Work session commands.
Status cmdWork(const Words& words);
Status cmdWorkStart(const Words& words);
Status cmdSettle(const Words& words);

// Maintenance commands.
Status cmdAudit(const Words& words);
Status cmdBundle(const Words& words);
Status cmdPresence(const Words& words);
Status cmdUpdate(const Words& words);

// Gateway commands.
Status cmdGateway(const Words& words);
Status gatewayServe(const Words& words);
Status cmdOndemand(const Words& words);
Status cmdAgent(const Words& words);
Status cmdMitm(const Words& words);
std::string psCommand(int pid);
Status gatewayStatus(const Words& words);
Status gatewayToken(const Words& words);
Status gatewayTest(const Words& words);
Status gatewayStop(const Words& words);
Status cmdGatewayProvider(const Words& words);
Status cmdGatewayUsage(const Words& words);
Status cmdGatewayPricing(const Words& words);

// Containment commands.
Status cmdGrant(const Words& words);
Status cmdGuard(const Words& words);
Status cmdQuarantine(const Words& words);
Status cmdSweep(const Words& words);
Status cmdGate(const Words& words);
Status cmdGateDoctor(const Words& words);
Status cmdGateReclaim(const Words& words);

// "  ⚠ %d 份没能加密隔离（…）" after a sweep or reclaim that left copies unsealed.
void PrintUnsealedWarning(int n);
// The warnings a library step handed back, each on standard error as it is.
void PrintWarnings(const Warnings& warnings);
// The System Settings pane of Full Disk Access.
inline constexpr const char* kFullDiskAccessLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// Agent runtime commands.
Status cmdSandbox(const Words& words);

// Agent configuration takeover.
Status cmdAgentConfig(const Words& words);

}  // namespace varnox::cli
