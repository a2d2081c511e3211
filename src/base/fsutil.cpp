#include "base/fsutil.h"

#include <stdlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <type_traits>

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

namespace {

void Append(std::string& out, const char* p, size_t n) { out.append(p, n); }

void Append(SecretBytes& out, const char* p, size_t n) {
  size_t old = out.size();
  out.resize(old + n);
  std::memcpy(out.data() + old, p, n);
}

// The whole file into Out; with wipe set the read buffer is zeroed before it goes.
template <class Out>
Result<Out> ReadWhole(const std::string& path, int* errno_out, bool wipe) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (errno_out) *errno_out = e;
    return Fail(PathError("open", path, e));
  }
  if constexpr (std::is_same_v<Out, std::string>) {
    (void)wipe;
    auto out = ReadFd(fd, path, errno_out);
    close(fd);
    return out;
  }
  Out out;
  char buf[65536];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    Append(out, buf, size_t(n));
  }
  if (wipe) SecureZero(buf, sizeof buf);
  close(fd);
  if (errno_out) *errno_out = err;
  if (err != 0) return Fail(PathError("read", path, err));
  return out;
}

}  // namespace

Result<std::string> ReadFd(int fd, const std::string& path, int* errno_out) {
  // One byte past the length the file has, so a file of that length ends with one short
  // read; one that grows meanwhile is still read to its end.
  struct stat st;
  size_t want =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : size_t{4096};
  std::string out(want, '\0');
  size_t have = 0;
  for (;;) {
    if (have == out.size()) out.resize(out.size() * 2);
    ssize_t n = read(fd, out.data() + have, out.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      if (errno_out) *errno_out = e;
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  if (out.capacity() > have + 65536) out.shrink_to_fit();  // a file far shorter than it said
  if (errno_out) *errno_out = 0;
  return out;
}

Result<std::string> ReadFile(const std::string& path, int* errno_out) {
  return ReadWhole<std::string>(path, errno_out, false);
}

Result<SecretBytes> ReadSecretFile(const std::string& path, int* errno_out) {
  return ReadWhole<SecretBytes>(path, errno_out, true);
}

std::optional<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out = r;
  ::free(r);
  return out;
}

}  // namespace varnox::fsutil
