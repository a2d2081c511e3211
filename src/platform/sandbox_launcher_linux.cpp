#include "platform/sandbox_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/strfmt.h"
#include "platform/tools.h"

namespace varnox::platform {
namespace {

constexpr int kProfileFd = 3;

Result<int> SealedProfile(const std::string& text) {
  int fd = memfd_create("vx-sbpl", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Fail(Sprintf("sandbox: memfd: %s", strerror(errno)));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      close(fd);
      return Fail(Sprintf("sandbox: 写沙箱配置失败: %s", strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
      lseek(fd, 0, SEEK_SET) != 0) {
    int e = errno;
    close(fd);
    return Fail(Sprintf("sandbox: 封存沙箱配置失败: %s", strerror(e)));
  }
  return fd;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<pid_t> StartSandboxed(const SandboxLaunch& launch) {
  auto fd = SealedProfile(launch.profile);
  if (!fd) return Fail(fd.error());
  std::vector<std::string> args{ToolPath(Tool::SandboxExec), "-f", Sprintf("/dev/fd/%d", kProfileFd)};
  args.insert(args.end(), launch.argv.begin(), launch.argv.end());
  std::vector<std::string> env = launch.env;
  auto argv = CStrings(args);
  auto envp = CStrings(env);
  const char* cwd = launch.cwd.empty() ? nullptr : launch.cwd.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(*fd);
    return Fail(Sprintf("sandbox: fork: %s", strerror(e)));
  }
  if (pid == 0) {
    // The child starts as a fresh program would: default SIGPIPE (the tool runner ignores
    // it in this process) and no blocked signals.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.new_group) setpgid(0, 0);
    if (*fd == kProfileFd ? fcntl(kProfileFd, F_SETFD, 0) != 0 : dup2(*fd, kProfileFd) < 0) _exit(127);
    syscall(SYS_close_range, kProfileFd + 1, ~0U, 0);
    if (cwd && chdir(cwd) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  if (launch.new_group) setpgid(pid, pid);  // also here, so the group exists when we return
  close(*fd);
  return pid;
}

Result<int> WaitSandboxed(pid_t pid) {
  int st = 0;
  for (;;) {
    if (waitpid(pid, &st, 0) == pid) break;
    if (errno != EINTR) return Fail(Sprintf("sandbox: wait: %s", strerror(errno)));
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

Status ExecSandboxedProfileText(const std::string& profile, const std::vector<std::string>& argv,
                                const std::vector<std::string>& env) {
  std::vector<std::string> args{ToolPath(Tool::SandboxExec), "-p", profile};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<std::string> e = env;
  auto a = CStrings(args);
  auto envp = CStrings(e);
  execve(a[0], a.data(), envp.data());
  return Fail(Sprintf("sandbox: exec %s: %s", args[0], strerror(errno)));
}

std::vector<std::string> StandinStoreEntries(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(e.data(), eq);
    if (name.starts_with("VARNOX_STANDIN_") && name.ends_with("_DIR")) out.push_back(e);
  }
  return out;
}

}  // namespace varnox::platform
