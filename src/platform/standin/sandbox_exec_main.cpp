// Linux stand-in of macOS sandbox-exec: runs a command under a profile of the SBPL subset
// that varnox generates (platform/sbpl.h), enforced with the kernel's own means, and fails
// closed: a profile it does not understand exits 65, a confinement step that fails exits 71,
// and in neither case is the command run. See SANDBOX_EXEC.md.
//
//   sandbox-exec -f FILE cmd [args…]     sandbox-exec -p TEXT cmd [args…]
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "platform/keychain_store.h"
#include "platform/pasteboard_store.h"
#include "platform/sbpl.h"
#include "platform/screen_store.h"
#include "platform/standin/sandbox_exec_confine.h"
#include "platform/standin_control.h"
#include "platform/tools.h"

namespace varnox::standin {

[[noreturn]] void Die(int code, const std::string& msg) {
  std::fprintf(stderr, "sandbox-exec: %s\n", msg.c_str());
  std::fflush(stderr);
  _exit(code);
}

namespace {

namespace sbpl = platform::sbpl;

// Landlock's interface, defined here because the system headers stop at an older ABI.
struct LandlockRulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct __attribute__((packed)) LandlockPathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};
struct LandlockNetPort {
  uint64_t allowed_access;
  uint64_t port;
};
constexpr long kSysCreateRuleset = 444, kSysAddRule = 445, kSysRestrictSelf = 446;
constexpr uint32_t kCreateRulesetVersion = 1u << 0;
constexpr int kRulePathBeneath = 1, kRuleNetPort = 2;
constexpr uint64_t kFsExecute = 1ull << 0, kFsWriteFile = 1ull << 1, kFsReadFile = 1ull << 2, kFsReadDir = 1ull << 3,
                   kFsRemoveDir = 1ull << 4, kFsRemoveFile = 1ull << 5, kFsMakeChar = 1ull << 6, kFsMakeDir = 1ull << 7,
                   kFsMakeReg = 1ull << 8, kFsMakeSock = 1ull << 9, kFsMakeFifo = 1ull << 10, kFsMakeBlock = 1ull << 11,
                   kFsMakeSym = 1ull << 12, kFsRefer = 1ull << 13, kFsTruncate = 1ull << 14, kFsIoctlDev = 1ull << 15;
constexpr uint64_t kNetBindTcp = 1ull << 0, kNetConnectTcp = 1ull << 1;
constexpr uint64_t kScopeAbstractUnix = 1ull << 0, kScopeSignal = 1ull << 1;
constexpr int kMinLandlockABI = 4;

// The mount interface's flags (open_tree, move_mount, mount_setattr).
constexpr unsigned kOpenTreeClone = 1, kOpenTreeCloexec = O_CLOEXEC;
constexpr unsigned kAtRecursive = 0x8000, kAtEmptyPath = 0x1000;
constexpr unsigned kMoveMountFEmptyPath = 0x4;
constexpr uint64_t kMountAttrRdonly = 0x1, kMountAttrNoexec = 0x8;
struct MountAttr {
  uint64_t attr_set, attr_clr, propagation, userns_fd;
};

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

std::optional<std::string> Real(const std::string& p) {
  char buf[PATH_MAX];
  if (!realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

void WriteProcFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    Die(kExitSetup, Errno("write " + path));
  close(fd);
}

int OpenTree(const std::string& path, unsigned flags) {
  int fd = static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, path.c_str(), flags));
  if (fd < 0) Die(kExitSetup, Errno("open_tree " + path));
  return fd;
}

void SetAttr(int fd, uint64_t set, const std::string& path) {
  MountAttr a{set, 0, 0, 0};
  if (syscall(SYS_mount_setattr, fd, "", kAtEmptyPath | kAtRecursive, &a, sizeof(a)) != 0)
    Die(kExitSetup, Errno("mount_setattr " + path));
}

void MoveInto(int fd, const std::string& path) {
  if (syscall(SYS_move_mount, fd, "", AT_FDCWD, path.c_str(), kMoveMountFEmptyPath) != 0)
    Die(kExitSetup, Errno("move_mount " + path));
  close(fd);
}

// A bind of path onto itself with the given attribute added (read-only, no-exec).
void RebindWith(const std::string& path, uint64_t attr) {
  int fd = OpenTree(path, kOpenTreeClone | kOpenTreeCloexec | kAtRecursive);
  SetAttr(fd, attr, path);
  MoveInto(fd, path);
}

// The empty 0000 file that read-denied files are covered with, in a detached tmpfs.
int EmptyFileSource() {
  static int source = -1;
  if (source >= 0) return source;
  int fs = static_cast<int>(syscall(SYS_fsopen, "tmpfs", 1u /* FSOPEN_CLOEXEC */));
  if (fs < 0) Die(kExitSetup, Errno("fsopen tmpfs"));
  if (syscall(SYS_fsconfig, fs, 6 /* FSCONFIG_CMD_CREATE */, nullptr, nullptr, 0) != 0)
    Die(kExitSetup, Errno("fsconfig tmpfs"));
  int mnt = static_cast<int>(syscall(SYS_fsmount, fs, 1u /* FSMOUNT_CLOEXEC */, 0));
  if (mnt < 0) Die(kExitSetup, Errno("fsmount tmpfs"));
  close(fs);
  int f = openat(mnt, "empty", O_CREAT | O_WRONLY | O_CLOEXEC, 0);
  if (f < 0 || fchmod(f, 0) != 0) Die(kExitSetup, Errno("create mask file"));
  close(f);
  source = mnt;
  return source;
}

void MaskFile(const std::string& path) {
  int fd = static_cast<int>(syscall(SYS_open_tree, EmptyFileSource(), "empty", kOpenTreeClone | kOpenTreeCloexec));
  if (fd < 0) Die(kExitSetup, Errno("open_tree mask file"));
  SetAttr(fd, kMountAttrRdonly, path);
  MoveInto(fd, path);
}

void MaskDir(const std::string& path) {
  if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=64k") != 0)
    Die(kExitSetup, Errno("mount tmpfs on " + path));
}

// Creates the mount point of a carve-out inside a mask: the missing directories down to it,
// and the last one as a directory or an empty file like its source.
void MakeMountPoint(const std::string& path, bool dir) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return;
  std::string parent = path.substr(0, path.rfind('/'));
  if (!parent.empty()) MakeMountPoint(parent, true);
  if (dir ? mkdir(path.c_str(), 0555) != 0 : mknod(path.c_str(), S_IFREG | 0444, 0) != 0)
    if (errno != EEXIST) Die(kExitSetup, Errno("mount point " + path));
}

struct Action {
  enum Kind { Mask, Carve, ReadOnly } kind;
  std::string path;
  bool dir = true;
  bool read_only = false;  // carves: the clone is made read-only
  int clone = -1;          // carves: taken before any mask
};

struct State {
  bool hidden = false;
  bool ro = false;
};

// Walks every path the file rules name, parents first, and decides what covers it: a mask
// where reading turns denied, a carve-out where it turns allowed again inside a mask, a
// read-only bind where writing turns denied inside a writable area.
std::vector<Action> PlanFiles(const sbpl::Policy& pol, const std::vector<std::string>& writable) {
  std::set<std::string> paths;
  for (const auto& r : pol.files)
    for (const auto& f : r.filters) paths.insert(f.path);
  std::vector<Action> plan;
  std::map<std::string, State> done;
  for (const auto& p : paths) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0) continue;  // a missing path has nothing to cover
    State parent;
    size_t best = 0;
    for (const auto& [q, s] : done)
      if (q != p && sbpl::PathWithin(p, q) && q.size() >= best) {
        best = q.size();
        parent = s;
      }
    const bool r = sbpl::FileAllowed(pol, sbpl::FileOp::Read, p);
    const bool w = sbpl::FileAllowed(pol, sbpl::FileOp::Write, p);
    const bool dir = S_ISDIR(st.st_mode);
    bool in_writable = false;
    for (const auto& q : writable) in_writable = in_writable || sbpl::PathWithin(p, q);
    State s = parent;
    if (!parent.hidden) {
      if (!r) {
        plan.push_back({Action::Mask, p, dir});
        s = {true, true};
      } else if (!w && !parent.ro && in_writable && p != "/") {
        plan.push_back({Action::ReadOnly, p, dir});
        s = {false, true};
      } else if (w && parent.ro) {
        plan.push_back({Action::Carve, p, dir, false});
        s = {false, false};
      }
    } else if (r) {
      plan.push_back({Action::Carve, p, dir, !w});
      s = {false, !w};
    }
    done[p] = s;
  }
  return plan;
}

void ApplyFiles(std::vector<Action>& plan) {
  for (auto& a : plan)
    if (a.kind == Action::Carve) a.clone = OpenTree(a.path, kOpenTreeClone | kOpenTreeCloexec | kAtRecursive);
  std::vector<std::string> masks;
  for (auto& a : plan) {
    switch (a.kind) {
      case Action::Mask:
        if (a.dir) {
          MaskDir(a.path);
          masks.push_back(a.path);
        } else {
          MaskFile(a.path);
        }
        break;
      case Action::ReadOnly:
        RebindWith(a.path, kMountAttrRdonly);
        break;
      case Action::Carve:
        MakeMountPoint(a.path, a.dir);
        if (a.read_only) SetAttr(a.clone, kMountAttrRdonly, a.path);
        MoveInto(a.clone, a.path);
        break;
    }
  }
  for (const auto& m : masks) {
    MountAttr attr{kMountAttrRdonly, 0, 0, 0};
    if (syscall(SYS_mount_setattr, AT_FDCWD, m.c_str(), 0, &attr, sizeof(attr)) != 0)
      Die(kExitSetup, Errno("mount_setattr " + m));
  }
}

int LandlockABI() {
  long v = syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
  return v < 0 ? 0 : static_cast<int>(v);
}

void AddPathRule(int ruleset, const std::string& path, uint64_t access) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;  // nothing there to open up
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
    access &= kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate | kFsIoctlDev;
  LandlockPathBeneath rule{access, fd};
  if (syscall(kSysAddRule, ruleset, kRulePathBeneath, &rule, 0) != 0) Die(kExitSetup, Errno("landlock rule " + path));
  close(fd);
}

void AddPortRule(int ruleset, uint64_t access, int port) {
  LandlockNetPort rule{access, static_cast<uint64_t>(port)};
  if (syscall(kSysAddRule, ruleset, kRuleNetPort, &rule, 0) != 0) Die(kExitSetup, Errno("landlock port rule"));
}

void Landlock(int abi, const std::vector<std::string>& writable, const NetPlan& net) {
  uint64_t fs_all = kFsExecute | kFsWriteFile | kFsReadFile | kFsReadDir | kFsRemoveDir | kFsRemoveFile | kFsMakeChar |
                    kFsMakeDir | kFsMakeReg | kFsMakeSock | kFsMakeFifo | kFsMakeBlock | kFsMakeSym | kFsRefer |
                    kFsTruncate;
  uint64_t read = kFsExecute | kFsReadFile | kFsReadDir;
  if (abi >= 5) {
    fs_all |= kFsIoctlDev;
    read |= kFsIoctlDev;
  }
  const uint64_t write = fs_all & ~(kFsExecute | kFsReadFile | kFsReadDir | kFsIoctlDev);
  LandlockRulesetAttr attr{fs_all, 0, 0};
  bool connect_all = net.connect.all(), bind_all = net.bind.all();
  if (!net.open) {
    if (!net.outbound_open && !connect_all) attr.handled_access_net |= kNetConnectTcp;
    if (!bind_all) attr.handled_access_net |= kNetBindTcp;
  }
  if (abi >= 6) attr.scoped = kScopeSignal | (net.open ? 0 : kScopeAbstractUnix);
  size_t size = abi >= 6 ? sizeof(attr) : offsetof(LandlockRulesetAttr, scoped);
  int rs = static_cast<int>(syscall(kSysCreateRuleset, &attr, size, 0));
  if (rs < 0) Die(kExitSetup, Errno("landlock ruleset"));
  AddPathRule(rs, "/", read);
  for (const auto& p : writable) AddPathRule(rs, p, read | write);
  if (attr.handled_access_net & kNetConnectTcp)
    for (int p = 0; p < 65536; ++p)
      if (net.connect[p]) AddPortRule(rs, kNetConnectTcp, p);
  if (attr.handled_access_net & kNetBindTcp)
    for (int p = 0; p < 65536; ++p)
      if (net.bind[p]) AddPortRule(rs, kNetBindTcp, p);
  if (syscall(kSysRestrictSelf, rs, 0) != 0) Die(kExitSetup, Errno("landlock restrict"));
  close(rs);
}

void DropPrivileges() {
  // SECBIT_NOROOT, NO_SETUID_FIXUP, KEEP_CAPS and NO_CAP_AMBIENT_RAISE, each locked.
  constexpr unsigned long kBits = 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40 | 0x80;
  if (prctl(PR_SET_SECUREBITS, kBits, 0, 0, 0) != 0) Die(kExitSetup, Errno("securebits"));
  for (int cap = 0; cap <= 63; ++cap) {
    if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) break;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) Die(kExitSetup, Errno("drop bounding capability"));
  }
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capset, &hdr, data) != 0) Die(kExitSetup, Errno("capset"));
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Die(kExitSetup, Errno("no_new_privs"));
}

// Mach services have no Linux counterpart; the stand-ins behind them keep stores, and a
// denied look-up hides the store that its service would reach.
void MaskDeniedStores(sbpl::Policy* pol) {
  struct Service {
    const char* name;
    std::string dir;
  };
  const Service services[] = {
      {"com.apple.pasteboard.1", platform::PasteboardDir()},
      {"com.apple.SecurityServer", platform::LoginKeychainDir()},
      {"com.apple.windowserver", platform::ScreenDir()},
      {"com.apple.windowserver.active", platform::ScreenDir()},
  };
  for (const auto& s : services) {
    if (sbpl::LookupAllowed(*pol, s.name) || s.dir.empty()) continue;
    // A store the account cannot create out here cannot be made in the sandbox either:
    // nothing to hide then.
    if (!platform::MakePrivateDir(s.dir)) continue;
    auto real = Real(s.dir);
    if (!real) Die(kExitSetup, Errno("resolve " + s.dir));
    pol->files.push_back({false, sbpl::FileOp::Read, {{true, *real}}});
    pol->files.push_back({false, sbpl::FileOp::Write, {{true, *real}}});
  }
}

// The files of every denied exec literal, and the stand-in of a macOS tool it names.
std::vector<std::string> DeniedExecutables(const sbpl::Policy& pol) {
  std::vector<std::string> out;
  for (const auto& [allow, lit] : pol.exec) {
    if (sbpl::ExecAllowed(pol, lit)) continue;
    std::vector<std::string> names{lit};
    if (auto t = platform::ToolForMacPath(lit)) names.push_back(platform::ToolPath(*t));
    for (const auto& n : names)
      if (auto r = Real(n); r && std::find(out.begin(), out.end(), *r) == out.end()) out.push_back(*r);
  }
  return out;
}

// Paths whose final write verdict is allow (Landlock opens exactly these for writing).
std::vector<std::string> WritablePaths(const sbpl::Policy& pol) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  bool everything = false;
  for (const auto& r : pol.files)
    if (r.op == sbpl::FileOp::Write && r.filters.empty()) everything = r.allow;
  if (everything && sbpl::FileAllowed(pol, sbpl::FileOp::Write, "/")) out.push_back("/");
  for (const auto& r : pol.files) {
    if (r.op != sbpl::FileOp::Write || !r.allow) continue;
    for (const auto& f : r.filters)
      if (seen.insert(f.path).second && sbpl::FileAllowed(pol, sbpl::FileOp::Write, f.path)) out.push_back(f.path);
  }
  return out;
}

std::string ReadProfileFile(const std::string& path) {
  int err = 0;
  auto data = fsutil::ReadFile(path, &err);
  if (!data) Die(kExitProfile, data.error().message());
  return *data;
}

}  // namespace
}  // namespace varnox::standin

int main(int argc, char** argv) {
  using namespace varnox::standin;
  namespace sbpl = varnox::platform::sbpl;
  if (argc < 3 || (std::strcmp(argv[1], "-f") != 0 && std::strcmp(argv[1], "-p") != 0))
    Die(kExitProfile, "usage: sandbox-exec -f profile-file | -p profile-text command [args…]");
  std::string text = std::strcmp(argv[1], "-f") == 0 ? ReadProfileFile(argv[2]) : argv[2];
  if (argc < 4) Die(kExitProfile, "no command given");
  auto parsed = sbpl::Parse(text);
  if (!parsed) Die(kExitProfile, parsed.error().message());
  sbpl::Policy pol = std::move(*parsed);

  const int abi = LandlockABI();
  if (abi < kMinLandlockABI)
    Die(kExitSetup, "the kernel offers no Landlock ABI 4 or later (found " + std::to_string(abi) + ")");
  char cwd_buf[PATH_MAX];
  if (!getcwd(cwd_buf, sizeof(cwd_buf))) Die(kExitSetup, Errno("getcwd"));
  const std::string cwd = cwd_buf;
  const uid_t uid = getuid();
  const gid_t gid = getgid();

  MaskDeniedStores(&pol);
  const std::vector<std::string> writable = WritablePaths(pol);
  std::vector<Action> files = PlanFiles(pol, writable);
  const std::vector<std::string> no_exec = DeniedExecutables(pol);
  const NetPlan net = PlanNetwork(pol);
  const bool limited = !net.open && !net.outbound_open;
  int supervisor = limited ? StartSupervisor(net) : -1;

  int flags = CLONE_NEWUSER | CLONE_NEWNS | (net.isolate ? CLONE_NEWNET : 0);
  if (unshare(flags) != 0) Die(kExitSetup, Errno("unshare (user namespaces unavailable?)"));
  WriteProcFile("/proc/self/setgroups", "deny");
  WriteProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
  WriteProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die(kExitSetup, Errno("make / private"));

  ApplyFiles(files);
  for (const auto& p : no_exec) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) RebindWith(p, kMountAttrNoexec);
  }
  if (chdir(cwd.c_str()) != 0) Die(kExitSetup, Errno("re-enter " + cwd));

  DropPrivileges();
  Landlock(abi, writable, net);
  if (limited) InstallNetworkFilter(supervisor);
  syscall(SYS_close_range, 3, ~0U, 0);
  execvp(argv[3], argv + 3);
  Die(kExitSetup, Errno(std::string("execvp() of '") + argv[3] + "' failed"));
}
