#include "vault/home/store_fs_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"

namespace varnox::vault {

const Error ErrFilePath("file path error");

Result<std::string> ReadWholeFile(const std::string& path) {
  auto data = fsutil::ReadFile(path);
  if (!data) return Fail(Error(data.error().message(), ErrFilePath));
  return data;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace varnox::vault
