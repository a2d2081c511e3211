// The network half of the sandbox-exec stand-in. Where a profile limits the network, a
// seccomp filter refuses the socket kinds the profile has no rule for (UDP, raw, packet,
// datagram UNIX), TCP fast open and io_uring, and hands every connect, bind and sendto with
// an address to a supervisor process outside the sandbox. The supervisor copies the address
// out of the caller, decides, and makes the call itself on the caller's own socket
// (pidfd_getfd), so the address cannot change between the check and the call.
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/filepath.h"
#include "platform/standin/sandbox_exec_confine.h"

namespace varnox::standin {
namespace {

using platform::sbpl::NetOp;
using platform::sbpl::NetRule;

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "sandbox-exec: unsupported architecture"
#endif

constexpr uint32_t kSendBufferLimit = 1 << 20;

bool NetApplies(const NetRule& r, NetOp op) { return r.op == NetOp::Any || r.op == op; }

// The verdict of the last rule for op that names port p (or every port).
bool PortAllowed(const platform::sbpl::Policy& pol, NetOp op, NetRule::Filter filter, int port) {
  bool ok = false;
  for (const auto& r : pol.net) {
    if (!NetApplies(r, op)) continue;
    if (r.filter == NetRule::Filter::None || (r.filter == filter && (r.port == -1 || r.port == port))) ok = r.allow;
  }
  return ok;
}

Status SendFd(int sock, int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buf;
  msg.msg_controllen = sizeof(buf);
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  if (sendmsg(sock, &msg, 0) != 1) return Fail(std::string("send listener: ") + strerror(errno));
  return Ok();
}

int RecvFd(int sock) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buf;
  msg.msg_controllen = sizeof(buf);
  if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

bool Loopback(const sockaddr_storage& ss, socklen_t len, int* port) {
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    *port = ntohs(a->sin_port);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    *port = ntohs(a->sin6_port);
    const uint8_t* b = a->sin6_addr.s6_addr;
    static const uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kOne, 16) == 0) return true;
    return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
  }
  return false;
}

// The process (thread group) a thread belongs to; the thread itself when /proc cannot say.
pid_t ThreadGroupOf(pid_t tid) {
  int fd = open(("/proc/" + std::to_string(tid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tid;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (n <= 0) return tid;
  buf[n] = '\0';
  const char* t = strstr(buf, "\nTgid:");
  if (!t) return tid;
  long v = strtol(t + 6, nullptr, 10);
  return v > 0 ? static_cast<pid_t>(v) : tid;
}

struct Supervisor {
  NetPlan plan;
  int listener = -1;

  // Reads len bytes at addr of the notifying process, then makes sure the notification is
  // still live (so pid named the same process throughout).
  bool Copy(const seccomp_notif& n, uint64_t addr, void* out, size_t len) {
    iovec local{out, len}, remote{reinterpret_cast<void*>(addr), len};
    if (process_vm_readv(static_cast<pid_t>(n.pid), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(len))
      return false;
    return ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &n.id) == 0;
  }

  void Answer(const seccomp_notif& n, int64_t val, int err, bool cont = false) {
    seccomp_notif_resp r{};
    r.id = n.id;
    r.val = val;
    r.error = err ? -err : 0;
    r.flags = cont ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &r);
  }

  std::string AbsoluteUnixPath(pid_t pid, const sockaddr_un& un, socklen_t len) {
    size_t n = len - offsetof(sockaddr_un, sun_path);
    std::string p(un.sun_path, strnlen(un.sun_path, n));
    if (!p.empty() && p[0] != '/') {
      char cwd[PATH_MAX];
      ssize_t k = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof(cwd) - 1);
      if (k <= 0) return "";
      p = std::string(cwd, static_cast<size_t>(k)) + "/" + p;
    }
    return filepath::Clean(p);
  }

  void Handle(seccomp_notif n) {
    const int nr = n.data.nr;
    const auto& a = n.data.args;
    // The notification names the calling thread; its descriptors are the thread group's.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, ThreadGroupOf(static_cast<pid_t>(n.pid)), 0));
    if (pidfd < 0) return Answer(n, 0, EACCES);
    int sfd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(a[0]), 0));
    close(pidfd);
    if (sfd < 0) return Answer(n, 0, EBADF);
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{sfd};
    int domain = 0, type = 0;
    socklen_t ol = sizeof(int);
    if (getsockopt(sfd, SOL_SOCKET, SO_DOMAIN, &domain, &ol) != 0) return Answer(n, 0, ENOTSOCK);
    ol = sizeof(int);
    getsockopt(sfd, SOL_SOCKET, SO_TYPE, &type, &ol);

    uint64_t addr_ptr = nr == SYS_sendto ? a[4] : a[1];
    uint64_t addr_len = nr == SYS_sendto ? a[5] : a[2];
    sockaddr_storage ss{};
    socklen_t len = static_cast<socklen_t>(std::min<uint64_t>(addr_len, sizeof(ss)));
    if (addr_len > sizeof(ss)) return Answer(n, 0, EINVAL);
    if (len > 0 && !Copy(n, addr_ptr, &ss, len)) return Answer(n, 0, EFAULT);
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&ss);

    if (nr == SYS_sendto) {
      // Only stream sockets and netlink exist here; an address on anything else is refused.
      if (domain != AF_NETLINK && !(domain == AF_INET || domain == AF_INET6)) return Answer(n, 0, EACCES);
      uint64_t blen = std::min<uint64_t>(a[2], kSendBufferLimit);
      std::string buf(blen, '\0');
      if (blen > 0 && !Copy(n, a[1], buf.data(), blen)) return Answer(n, 0, EFAULT);
      ssize_t r = sendto(sfd, buf.data(), blen, static_cast<int>(a[3]) | MSG_NOSIGNAL, sa, len);
      return r < 0 ? Answer(n, 0, errno) : Answer(n, r, 0);
    }
    const bool is_bind = nr == SYS_bind;
    if (domain == AF_INET || domain == AF_INET6) {
      int port = 0;
      bool ok = false;
      if (!is_bind && ss.ss_family == AF_UNSPEC)
        ok = true;
      else if (Loopback(ss, len, &port))
        ok = is_bind ? plan.bind[port] : plan.connect[port];
      if (!ok) return Answer(n, 0, EACCES);
      int r = is_bind ? bind(sfd, sa, len) : connect(sfd, sa, len);
      return r < 0 ? Answer(n, 0, errno) : Answer(n, 0, 0);
    }
    if (domain == AF_UNIX) {
      bool pathname = len > offsetof(sockaddr_un, sun_path) && ss.ss_family == AF_UNIX &&
                      reinterpret_cast<const sockaddr_un*>(&ss)->sun_path[0] != '\0';
      if (is_bind && pathname) {
        std::string p = AbsoluteUnixPath(static_cast<pid_t>(n.pid), *reinterpret_cast<const sockaddr_un*>(&ss), len);
        for (const auto& dir : plan.unix_bind)
          if (!p.empty() && platform::sbpl::PathWithin(p, dir))
            return Answer(n, 0, 0, true);  // the kernel binds it, under the file rules
        return Answer(n, 0, EACCES);
      }
      if (!is_bind && len <= offsetof(sockaddr_un, sun_path)) {
        int r = connect(sfd, sa, len);
        return r < 0 ? Answer(n, 0, errno) : Answer(n, 0, 0);
      }
      return Answer(n, 0, EACCES);  // pathname or abstract peers, abstract or automatic names
    }
    if (domain == AF_NETLINK) {
      int r = is_bind ? bind(sfd, sa, len) : connect(sfd, sa, len);
      return r < 0 ? Answer(n, 0, errno) : Answer(n, 0, 0);
    }
    return Answer(n, 0, EACCES);
  }

  [[noreturn]] void Serve() {
    for (;;) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        _exit(0);
      }
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) _exit(0);  // every sandboxed process is gone
      seccomp_notif n{};
      if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        _exit(0);
      }
      std::thread([this, n] { Handle(n); }).detach();
    }
  }
};

}  // namespace

NetPlan PlanNetwork(const platform::sbpl::Policy& pol) {
  NetPlan plan;
  bool any = false, outbound = false;
  for (const auto& r : pol.net) {
    if (r.filter != NetRule::Filter::None) continue;
    if (r.op == NetOp::Any) any = outbound = r.allow;
    if (r.op == NetOp::Outbound) outbound = r.allow;
  }
  plan.open = any;
  plan.outbound_open = !any && outbound;
  bool some = false;
  for (int p = 0; p < 65536; ++p) {
    plan.connect[p] = PortAllowed(pol, NetOp::Outbound, NetRule::Filter::RemoteIP, p);
    plan.bind[p] = PortAllowed(pol, NetOp::Bind, NetRule::Filter::LocalIP, p);
    some = some || plan.connect[p] || plan.bind[p];
  }
  for (const auto& r : pol.net)
    if (r.allow && r.filter == NetRule::Filter::LocalUnixSubpath) plan.unix_bind.push_back(r.path);
  plan.isolate = !plan.open && !plan.outbound_open && !some;
  return plan;
}

int StartSupervisor(const NetPlan& plan) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    Die(kExitSetup, std::string("socketpair: ") + strerror(errno));
  pid_t mid = fork();
  if (mid < 0) Die(kExitSetup, std::string("fork: ") + strerror(errno));
  if (mid == 0) {
    // Twice forked, so the supervisor is no child of the command (a shell's bare `wait`
    // would wait for it) and lives on under the reaper.
    pid_t sup = fork();
    if (sup != 0) _exit(sup < 0 ? 1 : 0);
    setsid();
    signal(SIGPIPE, SIG_IGN);
    int devnull = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) dup2(devnull, fd);
    dup2(sv[1], 3);
    syscall(SYS_close_range, 4, ~0U, 0);
    Supervisor s;
    s.plan = plan;
    s.listener = RecvFd(3);
    close(3);
    if (s.listener < 0) _exit(0);  // the sandbox was not set up; nothing to serve
    s.Serve();
  }
  int st = 0;
  waitpid(mid, &st, 0);
  close(sv[1]);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die(kExitSetup, "cannot start the network supervisor");
  return sv[0];
}

void InstallNetworkFilter(int supervisor_sock) {
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kNotify = SECCOMP_RET_USER_NOTIF;
  constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | EACCES;
  constexpr uint32_t kNoSys = SECCOMP_RET_ERRNO | ENOSYS;
  auto arg_lo = [](int i) { return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * i); };
  const uint32_t nr_off = offsetof(seccomp_data, nr), arch_off = offsetof(seccomp_data, arch);
  std::vector<sock_filter> f;
  auto stmt = [&](uint16_t code, uint32_t k) { f.push_back(BPF_STMT(code, k)); };
  auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { f.push_back(BPF_JUMP(code, k, jt, jf)); };
  auto ret = [&](uint32_t action) { stmt(BPF_RET | BPF_K, action); };
  // if (A == k) return action;
  auto ret_if = [&](uint32_t k, uint32_t action) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 1);
    ret(action);
  };

  stmt(BPF_LD | BPF_W | BPF_ABS, arch_off);
  jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  ret(SECCOMP_RET_KILL_PROCESS);
  stmt(BPF_LD | BPF_W | BPF_ABS, nr_off);
#if defined(__x86_64__)
  jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);  // the x32 call numbers
  ret(kRefuse);
#endif
  for (uint32_t nr : {static_cast<uint32_t>(SYS_io_uring_setup), static_cast<uint32_t>(SYS_io_uring_enter),
                      static_cast<uint32_t>(SYS_io_uring_register)})
    ret_if(nr, kNoSys);
  ret_if(SYS_connect, kNotify);
  ret_if(SYS_bind, kNotify);

  // sendmsg / sendmmsg: no fast open (the flags are the third and fourth argument).
  for (auto [nr, flags_arg] : {std::pair<uint32_t, int>{SYS_sendmsg, 2}, {SYS_sendmmsg, 3}}) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 4);
    stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(flags_arg));
    jump(BPF_JMP | BPF_JSET | BPF_K, MSG_FASTOPEN, 0, 1);
    ret(kRefuse);
    ret(kAllow);
  }
  // sendto: no fast open; with an address the supervisor decides.
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendto, 0, 9);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(3));
  jump(BPF_JMP | BPF_JSET | BPF_K, MSG_FASTOPEN, 0, 1);
  ret(kRefuse);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(4));
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 2);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(4) + 4);
  jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0);
  ret(kNotify);
  ret(kAllow);
  // socket(domain, type, protocol): TCP, stream and seqpacket UNIX, netlink.
  jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 1, 0);
  ret(kAllow);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(0));
  ret_if(AF_NETLINK, kAllow);
  jump(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 7);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(1));
  stmt(BPF_ALU | BPF_AND | BPF_K, 0xf);
  ret_if(SOCK_STREAM, kAllow);
  ret_if(SOCK_SEQPACKET, kAllow);
  ret(kRefuse);
  jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 1, 0);
  jump(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 9);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(1));
  stmt(BPF_ALU | BPF_AND | BPF_K, 0xf);
  jump(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 1, 0);
  ret(kRefuse);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg_lo(2));
  ret_if(0, kAllow);
  ret_if(IPPROTO_TCP, kAllow);
  ret(kRefuse);

  sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
  int listener =
      static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
  if (listener < 0) Die(kExitSetup, std::string("seccomp: ") + strerror(errno));
  if (auto s = SendFd(supervisor_sock, listener); !s) Die(kExitSetup, s.error().message());
  close(listener);
  close(supervisor_sock);
}

}  // namespace varnox::standin
