// The secret store: small secrets kept under (service, account) as generic-password items
// of the login keychain, or, under an isolated HOME (temporary folders), as files of a
// private directory. Owners of secrets call it: the vault (master KEK, session data keys,
// seal pass, backup key), the gateway (machine token), the proxy (its authority) and the
// sealed configuration container (installation key); the `acl` command reads the registry.
//
// Route, chosen anew on every call from the environment:
//   HOME under /tmp or /var/folders    files in $HOME/.varnox-isolated-keychain
//   VARNOX_KEYCHAIN_INPROC=1           the Security framework in process (keychain_vx.h)
//   otherwise                          the `security` tool, 5 seconds per operation
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::keychain {

// "keychain: 未找到该条目": Get found no item.
extern const Error ErrNotFound;

Status Set(std::string_view service, std::string_view account, std::string_view secret);
Result<SecretBytes> Get(std::string_view service, std::string_view account);
Status Delete(std::string_view service, std::string_view account);

// An item of the login keychain itself, whatever the route (older installations kept theirs
// there): through the `security` tool, with its locked check and environment, within limit
// (longer than the usual 5 seconds when the user may have to allow the access).
Result<SecretBytes> GetLoginItem(std::string_view service, std::string_view account, std::chrono::milliseconds limit);

// HOME begins with "/tmp" or "/var/folders".
bool IsolatedHome();
// $HOME/.varnox-isolated-keychain: where the isolated file store keeps its items.
std::string IsolatedDir();
// HOME is set and not isolated: the owners of a secret (seal pass, session keys, vxve1 key)
// keep it in this account's keychain rather than in a file of their own.
bool AccountHome();
// VARNOX_NO_KEYCHAIN is exactly "1" and the home is isolated. Owners that keep a secret
// either in the keychain or in a file of their own consult it; the store itself does not.
bool NoKeychainForced();

// <root>/keystore/keychain-acl.json: which items were last written or read in process.
std::string ACLRegistryPath();
// (entries whose value is true, all entries).
std::pair<int, int> ReadACLStats();

// The login keychain is locked (then no tool is run: it would show a dialog).
bool KeychainLocked();

}  // namespace varnox::keychain
