#include "platform/app_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strfmt.h"

namespace varnox::platform {

Result<pid_t> StartAppGroup(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty()) return Fail("platform: empty command");
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  int report[2];  // the child's exec errno comes back here
  if (pipe2(report, O_CLOEXEC) != 0) return Fail(Sprintf("platform: pipe: %s", std::strerror(errno)));
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(Sprintf("fork/exec %s: %s", argv[0], std::strerror(err)));
  }
  if (pid == 0) {
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0 && in != 0) {
      dup2(in, 0);
      ::close(in);
    }
    int keep = report[1];
    if (keep > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
    syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
    if (keep < 3) _exit(127);  // cannot happen: 0..2 are open
    execvpe(a[0], a.data(), e.data());
    int err = errno;
    (void)!write(keep, &err, sizeof err);
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so the group exists when we return
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof childErr) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Fail(Sprintf("fork/exec %s: %s", argv[0], std::strerror(childErr)));
  }
  return pid;
}

Result<int> WaitChild(pid_t pid, int* sig) {
  int st = 0;
  while (waitpid(pid, &st, 0) != pid) {
    if (errno != EINTR) return Fail(Sprintf("wait: %s", std::strerror(errno)));
  }
  if (sig) *sig = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

}  // namespace varnox::platform
