#include "platform/account.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace varnox::platform {

std::string AccountHome() {
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_dir ? std::string(found->pw_dir) : std::string();
}

}  // namespace varnox::platform
