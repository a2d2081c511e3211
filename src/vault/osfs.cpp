#include "vault/osfs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/filepath.h"

namespace varnox::vault::osfs {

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

}  // namespace varnox::vault::osfs
