// The ACL registry's upkeep: which items were last written or read through the in-process
// route. Informational (the `acl` command reports it); Get never consults it, and errors of
// saving it are ignored. Internal to the keychain package.
#pragma once

#include <string_view>

namespace varnox::keychain {

void markACL(std::string_view service, std::string_view account);
void unmarkACL(std::string_view service, std::string_view account);

}  // namespace varnox::keychain
