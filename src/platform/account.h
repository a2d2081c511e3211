// The operating-system account this process runs as, from the user database. Tools that
// must work on the account's own data (its login keychain, its pasteboard) use this home,
// never $HOME, which the program and its tests may point elsewhere.
#pragma once

#include <string>

namespace varnox::platform {

// The home directory of the account of the real user id; empty when the user database has
// no entry or the entry names no home.
std::string AccountHome();

}  // namespace varnox::platform
