#include <limits.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "platform/self_exe.h"

namespace varnox::platform {

std::string ExecutablePath(const char* argv0) {
  // The kernel's record of the executable; argv[0] is only a fallback (it can be anything).
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) return std::string(buf, size_t(n));
  if (!argv0 || !*argv0) return "";
  std::string p = argv0;
  if (p[0] == '/') return p;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return "";
  if (p.size() > 2 && p.rfind("./", 0) == 0) p.erase(0, 2);
  return std::string(cwd) + "/" + p;
}

Error ReplaceProcess(const std::string& path, char** argv, const std::vector<std::string>& env) {
  std::vector<std::string> copy = env;
  std::vector<char*> envp;
  for (auto& kv : copy) envp.push_back(kv.data());
  envp.push_back(nullptr);
  execve(path.c_str(), argv, envp.data());
  return fsutil::PathError("execve", path, errno);
}

}  // namespace varnox::platform
