#include "leakroots/leakroots.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strutil.h"
#include "platform/volumes.h"
#include "vxault/vxault.h"

namespace varnox::leakroots {
namespace {

std::string Resolved(const std::string& p) { return fsutil::RealPath(p).value_or(p); }

std::string FromHome(const std::string& home, std::string_view rest) {
  return filepath::Clean(filepath::Join({home, rest}));
}

}  // namespace

std::vector<std::string> Roots() {
  const char* h = ::getenv("HOME");
  if (!h || !*h) return {};
  const std::string home = h;
  std::vector<std::string> candidates = {filepath::Join({home, "Downloads"}), filepath::Join({home, "Desktop"}),
                                         filepath::Join({home, "Documents"})};
  std::set<std::string> excluded;
  if (auto text = fsutil::ReadFile(filepath::Join({vxault::Root(), "sweep-roots.txt"}))) {
    std::string_view all = *text;
    size_t start = 0;
    while (start <= all.size()) {
      size_t nl = all.find('\n', start);
      std::string_view line =
          TrimSpace(all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (!line.empty() && line[0] != '#') {
        if (line[0] == '!') {
          std::string_view rest = TrimSpace(line.substr(1));
          std::string path = rest.starts_with("~/")  ? FromHome(home, rest.substr(2))
                             : rest.starts_with("/") ? std::string(rest)
                                                     : FromHome(home, rest);
          excluded.insert(Resolved(path));
        } else if (line.starts_with("~/")) {
          candidates.push_back(FromHome(home, line.substr(2)));
        } else if (line[0] == '/') {
          candidates.emplace_back(line);
        } else {
          candidates.push_back(FromHome(home, line));
        }
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (const auto& c : candidates) {
    std::string key = Resolved(c);
    if (excluded.contains(key) || !taken.insert(key).second) continue;
    out.push_back(c);
  }
  return out;
}

bool isDenied(int err) { return err == EPERM || err == EACCES; }

std::vector<Access> Probe(const std::vector<std::string>& roots) {
  std::vector<Access> out;
  for (const auto& root : roots) {
    Access a{.Root = root};
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      if (err == ENOENT) {
        a.OK = true;
        a.Reason = "目录不存在（无需授权）";
      } else if (isDenied(err)) {
        a.Denied = true;
        a.Reason = "系统拒绝访问该目录（需要授权）";
      } else {
        a.Reason = "无法访问：" + fsutil::PathError("open", root, err).message();
      }
      out.push_back(std::move(a));
      continue;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int listErr = errno;
    ::closedir(d);
    if (listErr != 0 && names.empty()) {
      a.Denied = isDenied(listErr);
      a.Reason = a.Denied ? "系统拒绝访问该目录（需要授权）"
                          : "无法访问：" + fsutil::PathError("readdirent", root, listErr).message();
      out.push_back(std::move(a));
      continue;
    }
    std::sort(names.begin(), names.end());
    a.OK = true;
    a.Reason = "可访问（目录为空）";
    for (const auto& n : names) {
      std::string p = filepath::Join({root, n});
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      // Opened without blocking: a FIFO or a placeholder must not hang the probe.
      int f = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      if (f >= 0) {
        ::close(f);
        a.Reason = "可访问";
      } else {
        int err = errno;
        a.OK = false;
        a.Denied = isDenied(err);
        a.Reason = a.Denied ? "系统拒绝读取该目录下的文件（需要授权）"
                            : "读取条目失败：" + fsutil::PathError("open", p, err).message();
      }
      break;
    }
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> diskOf(const std::string& path) { return platform::DiskOf(path); }

bool readOnly(const std::string& path) { return platform::VolumeReadOnly(path); }

std::vector<std::string> ExternalVolumes() {
  const std::string dir = platform::VolumesDir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return {};
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  auto startup = diskOf("/");
  if (!startup) return {};
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string p = filepath::Join({dir, n});
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto disk = diskOf(p);
    if (disk && *disk != *startup && !readOnly(p)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace varnox::leakroots
