// Every VARNOX_* setting the programs read from the environment, with its meaning, in one
// list; code reads a setting through its entry here, at the moment it needs it (nothing is
// cached, so a setting changed between calls takes effect on the next call). Settings that
// only test programs read (crash points, golden-file updates, the test app's bundle prefix)
// are declared by the test code itself and never reach the shipped program.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnox::settings {

struct Setting {
  std::string_view name;
  std::string_view meaning;
};

// The home
inline constexpr Setting kRoot{"VARNOX_ROOT", "the home root; $HOME/.varnox when unset or empty"};
// Passphrase and passes
inline constexpr Setting kPassphrase{
    "VARNOX_PASSPHRASE", "the vault passphrase; taken into memory and removed from the environment at the first read"};
inline constexpr Setting kPassphraseFD{
    "VARNOX_PASSPHRASE_FD", "a descriptor to read the passphrase from (the agent's clean restart hands it on 3)"};
inline constexpr Setting kSealPass{"VARNOX_SEAL_PASS", "the pass of the seal key pair when none is stored"};
inline constexpr Setting kRecoverPass{"VARNOX_RECOVER_PASS", "the passphrase `recover legacy` tries first"};
// Bundle signatures
inline constexpr Setting kBundleKey{"VARNOX_BUNDLE_KEY",
                                    "the SM2 private key (PEM) that signs a bundle; default seal/seal.key"};
inline constexpr Setting kBundlePub{"VARNOX_BUNDLE_PUB",
                                    "the trusted public key bundles are checked against; default seal/seal.pub"};
// Backups
inline constexpr Setting kBackupDisable{"VARNOX_BACKUP_DISABLE", "\"1\": no automatic backups"};
inline constexpr Setting kBackupKeep{"VARNOX_BACKUP_KEEP", "how many automatic backups are kept (default 14)"};
// Work spread
inline constexpr Setting kJobs{"VARNOX_JOBS",
                               "at most this many threads for the files of one vault command (default: the cores "
                               "this process may use, at most 16); \"1\": one file at a time"};
// Keychain routes
inline constexpr Setting kKeychainInproc{"VARNOX_KEYCHAIN_INPROC",
                                         "\"1\": the in-process keychain layer instead of the `security` tool"};
inline constexpr Setting kNoKeychain{
    "VARNOX_NO_KEYCHAIN", "\"1\" on a home under /tmp or /var/folders: keep no secret in the login keychain"};
// Grants
inline constexpr Setting kTestIssuer{
    "VARNOX_TEST_ISSUER", "not empty in a throwaway home: `grant` issues codes itself in place of the companion app"};
inline constexpr Setting kAllowNoCode{
    "VARNOX_ALLOW_NO_CODE", "\"1\" with the test issuer in a throwaway home: grant-gated commands need no code"};
inline constexpr Setting kIssuer{"VARNOX_ISSUER", "the requester recorded with an issued grant"};
// Agent runs
inline constexpr Setting kAgentCleanEnv{"VARNOX_AGENT_CLEAN_ENV",
                                        "\"1\": this `agent` process is the clean restart (no second restart)"};
inline constexpr Setting kGatewayURL{"VARNOX_GATEWAY_URL", "set for an agent: the loopback gateway's address"};
inline constexpr Setting kGatewayToken{"VARNOX_GATEWAY_TOKEN", "set for an agent: its project-scoped gateway token"};
inline constexpr Setting kGatewaySandbox{
    "VARNOX_GATEWAY_SANDBOX", "\"0\": the gateway runs outside its sandbox (the token may fall back to a file)"};
inline constexpr Setting kGatewaySandboxed{
    "VARNOX_GATEWAY_SANDBOXED",
    "\"1\": this `gateway serve` process already runs inside its sandbox (no second launch)"};
inline constexpr Setting kForceGateway{"VARNOX_FORCE_GATEWAY", "set for an agent: model clients must use the gateway"};
// Stand-ins (Linux builds)
inline constexpr Setting kStandinKeychainDir{
    "VARNOX_STANDIN_KEYCHAIN_DIR", "the login-keychain stand-in's store (default ~/.varnox-standin/keychain)"};
inline constexpr Setting kStandinPasteboardDir{"VARNOX_STANDIN_PASTEBOARD_DIR", "the pasteboard stand-in's store"};
inline constexpr Setting kStandinScreencaptureDir{"VARNOX_STANDIN_SCREENCAPTURE_DIR",
                                                  "the screen-capture stand-in's store (its Screen Recording state)"};
inline constexpr Setting kStandinLocalAuthDir{"VARNOX_STANDIN_LOCALAUTH_DIR",
                                              "the LocalAuthentication stand-in's store (one file per prompt)"};
inline constexpr Setting kStandinXattrDir{"VARNOX_STANDIN_XATTR_DIR",
                                          "the xattr stand-in's control folder (hang-seconds makes it wait first)"};
inline constexpr Setting kStandinCodesignDelayMS{"VARNOX_STANDIN_CODESIGN_DELAY_MS",
                                                 "milliseconds the codesign stand-in waits before it answers"};
inline constexpr Setting kStandinDir{
    "VARNOX_STANDIN_DIR", "the folder of the stand-in tools (default: the folder ../standin beside the program)"};

// Every setting above, in this order.
std::span<const Setting> All();

// The value now; nullopt when unset.
std::optional<std::string> Get(const Setting& s);
// The value now as the environment holds it, without a copy; null when unset. Valid until
// the environment changes.
const char* Raw(const Setting& s);
// The value now; "" when unset.
std::string Value(const Setting& s);
// Set and not empty.
bool IsSet(const Setting& s);
// Exactly "1".
bool IsOn(const Setting& s);
void Set(const Setting& s, const std::string& value);
void Unset(const Setting& s);

}  // namespace varnox::settings
