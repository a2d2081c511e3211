#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/strfmt.h"

namespace varnox::platform {

Result<int> OpenBeneath(int dirfd, std::string_view rel, int flags, int mode) {
  std::string path(rel);
  if (path.empty() || path.find('\0') != std::string::npos) return Fail(Sprintf("open %s: invalid argument", path));
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? static_cast<uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  return static_cast<int>(fd);
}

}  // namespace varnox::platform
