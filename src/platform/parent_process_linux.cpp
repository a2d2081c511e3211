#include "platform/parent_process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strfmt.h"

namespace varnox::platform {

pid_t ParentPID() { return ::getppid(); }

Result<std::string> ProcessExecutablePath(pid_t pid) {
  if (pid <= 0) return Fail(Sprintf("platform: 无效进程号 %d", int(pid)));
  std::string link = Sprintf("/proc/%d/exe", int(pid));
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(Sprintf("platform: 读取 %s 失败: %s", link, std::strerror(errno)));
  if (size_t(n) >= buf.size()) return Fail(Sprintf("platform: %s 路径过长", link));
  buf.resize(size_t(n));
  // The kernel marks an executable unlinked after exec; its path no longer names it.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() >= kDeleted.size() && buf.ends_with(kDeleted))
    return Fail(Sprintf("platform: 进程 %d 的程序文件已被删除", int(pid)));
  if (buf.empty() || buf[0] != '/') return Fail(Sprintf("platform: %s 非绝对路径", link));
  return buf;
}

Result<std::vector<std::string>> ProcessCommandLine(pid_t pid) {
  if (pid <= 0) return Fail(Sprintf("platform: 无效进程号 %d", int(pid)));
  std::string path = Sprintf("/proc/%d/cmdline", int(pid));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(Sprintf("platform: 读取 %s 失败: %s", path, std::strerror(errno)));
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  std::vector<std::string> argv;
  size_t start = 0;
  while (start < data.size()) {
    size_t nul = data.find('\0', start);
    if (nul == std::string::npos) nul = data.size();
    argv.push_back(data.substr(start, nul - start));
    start = nul + 1;
  }
  return argv;
}

}  // namespace varnox::platform
