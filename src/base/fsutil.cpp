#include "base/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/filepath.h"

namespace varnox::fsutil {

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += std::strerror(err);
  return Error(std::move(msg));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = filepath::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Someone else may have made it meanwhile; only a directory counts.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", path, e));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path, int* errno_out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno_out) *errno_out = errno;
    return Fail(PathError("open", path, errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      if (errno_out) *errno_out = e;
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  if (errno_out) *errno_out = 0;
  return out;
}

}  // namespace varnox::fsutil
