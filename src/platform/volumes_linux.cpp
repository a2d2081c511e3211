#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "platform/volumes.h"

namespace varnox::platform {

std::string VolumesDir() { return "/media"; }

std::optional<std::string> DiskOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  char* real = ::realpath(sys.c_str(), nullptr);
  if (!real) return std::nullopt;  // no block device: tmpfs, overlay, a FUSE file system
  std::string dev = real;
  ::free(real);
  // A partition's folder sits inside its disk's folder and carries a "partition" file.
  struct stat pst;
  if (::stat((dev + "/partition").c_str(), &pst) == 0) dev = dev.substr(0, dev.rfind('/'));
  size_t slash = dev.rfind('/');
  std::string name = slash == std::string::npos ? dev : dev.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  return "/dev/" + name;
}

bool VolumeReadOnly(const std::string& path) {
  struct statvfs vs;
  if (::statvfs(path.c_str(), &vs) != 0) return true;
  return (vs.f_flag & ST_RDONLY) != 0;
}

}  // namespace varnox::platform
