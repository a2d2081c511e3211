#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/secret.h"
#include "base/strfmt.h"

extern char** environ;

namespace varnox::platform {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<RunResult> Run(const RunOptions& opts) {
  if (opts.argv.empty()) return Fail("platform: empty command");
  // A child that exits before reading all its input must not take this process down with
  // SIGPIPE; the write then fails with EPIPE and standard input is closed.
  static const bool sigpipe_ignored = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(SIGPIPE, &sa, nullptr) == 0;
  }();
  (void)sigpipe_ignored;
  int in[2], out[2], err[2], exec_err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(exec_err, O_CLOEXEC))
    return Fail(Sprintf("platform: pipe: %s", std::strerror(errno)));

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = fork();
  if (pid < 0) return Fail(Sprintf("platform: fork: %s", std::strerror(errno)));
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) {
      int e = errno;
      (void)!write(exec_err[1], &e, sizeof e);
      _exit(127);
    }
    signal(SIGPIPE, SIG_DFL);
    execve(argv[0], argv.data(), opts.env ? envp.data() : environ);
    int e = errno;
    (void)!write(exec_err[1], &e, sizeof e);
    _exit(127);
  }
  setpgid(pid, pid);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec_err[1]);
  int child_errno = 0;
  ssize_t n = read(exec_err[0], &child_errno, sizeof child_errno);
  ::close(exec_err[0]);
  if (n == sizeof child_errno) {
    CloseFd(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    waitpid(pid, nullptr, 0);
    return Fail(Sprintf("platform: 无法启动 %s: %s", opts.argv[0], std::strerror(child_errno)));
  }

  RunResult res;
  int fin = in[1], fout = out[0], ferr = err[0];
  fcntl(fin, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (opts.stdin_data.empty()) CloseFd(fin);
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  char buf[65536];
  while (fout >= 0 || ferr >= 0) {
    std::vector<pollfd> fds;
    if (fout >= 0) fds.push_back({fout, POLLIN, 0});
    if (ferr >= 0) fds.push_back({ferr, POLLIN, 0});
    if (fin >= 0) fds.push_back({fin, POLLOUT, 0});
    int wait_ms = -1;
    if (opts.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = poll(fds.data(), fds.size(), wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == fin) {
        ssize_t w = write(fin, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (w > 0) written += size_t(w);
        if (w < 0 && errno != EAGAIN) CloseFd(fin);
        if (written == opts.stdin_data.size()) CloseFd(fin);
        continue;
      }
      ssize_t got = read(p.fd, buf, sizeof buf);
      if (got > 0) {
        (p.fd == fout ? res.out : res.err).append(buf, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (p.fd == fout)
          CloseFd(fout);
        else
          CloseFd(ferr);
      }
    }
  }
  CloseFd(fin);
  CloseFd(fout);
  CloseFd(ferr);
  // Tool output can be a secret (security -w): leave no copy on the stack.
  SecureZero(buf, sizeof buf);
  if (res.timed_out) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  return res;
}

}  // namespace varnox::platform
