#include "vault/osfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/fsutil.h"

namespace varnox::vault::osfs {
namespace {

// The names of an opened folder, sorted; closes d.
std::vector<std::string> ReadNames(DIR* d) {
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) { return fsutil::PathError(op, path, err); }

Status MkdirAll(const std::string& path, mode_t mode) { return fsutil::MkdirAll(path, mode); }

Result<std::vector<std::string>> ListSorted(const std::string& dir, int* errno_out) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    int e = errno;
    if (errno_out) *errno_out = e;
    return Fail(PathError("open", dir, e));
  }
  if (errno_out) *errno_out = 0;
  return ReadNames(d);
}

std::vector<std::string> SortedNames(const std::string& dir) {
  auto names = ListSorted(dir);
  return names ? std::move(*names) : std::vector<std::string>{};
}

std::vector<std::string> SortedNamesNoFollow(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return {};
  }
  return ReadNames(d);
}

bool IsRealDir(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(PathError("unlinkat", path, ec.value()));
  return Ok();
}

void RemoveAll(const std::string& path) { (void)RemoveTree(path); }

void SyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

}  // namespace varnox::vault::osfs
