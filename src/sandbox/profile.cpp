#include "sandbox/profile.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdlib>

#include "base/filepath.h"
#include "base/strfmt.h"
#include "keychain/keychain.h"
#include "platform/tools.h"
#include "sandbox/protected.h"

namespace varnox::sandbox {
namespace {

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool Within(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

// Collects lines; every path or name quoted in a line passes the SBPL check first.
class Writer {
 public:
  void Line(std::string_view s) {
    text_ += s;
    text_ += '\n';
  }
  Status PathLine(std::string_view fmt, const std::string& path) {
    if (auto s = safeSBPLPath(path); !s) return s;
    Line(Sprintf(fmt, path));
    return Ok();
  }
  Status NameLine(std::string_view fmt, const std::string& name) {
    if (auto s = safeSBPLName(name); !s) return s;
    Line(Sprintf(fmt, name));
    return Ok();
  }
  std::string& text() { return text_; }

 private:
  std::string text_;
};

#define VX_TRY(expr)                                       \
  do {                                                     \
    if (auto st_ = (expr); !st_) return Fail(st_.error()); \
  } while (0)

bool ValidMode(std::string_view m) {
  return m == "read-only" || m == "module-write" || m == "workspace-write" || m == "full";
}
bool ValidNetwork(std::string_view n) { return n == "none" || n == "gateway" || n == "loopback" || n == "all"; }

std::string Mac(platform::Tool t) { return platform::MacToolPath(t); }

// The read-write rows of the agent profile: the table's rows, and in an isolated home the
// secret store's plain files right after the vault roots.
std::vector<denyEntry> AgentReadWriteRows(const std::string& home, const std::vector<std::string>& extra) {
  auto rows = denyReadWritePaths(home, extra);
  if (keychain::IsolatedHome()) {
    size_t roots = rows.size() - kFixedReadWriteRows;
    rows.insert(rows.begin() + static_cast<long>(roots),
                denyEntry{keychain::IsolatedDir(), false, "隔离家目录的密钥库明文文件（机器 token / KEK / CA 私钥）"});
  }
  return rows;
}

}  // namespace

std::string canonical(std::string_view path) {
  if (path.empty()) return "";
  auto abs = filepath::Abs(path);
  if (!abs) return std::string(path);
  if (auto r = RealPath(*abs)) return *r;
  std::string cur = *abs;
  std::vector<std::string> trailing;
  for (;;) {
    std::string parent = filepath::Dir(cur);
    if (parent == cur) return *abs;
    trailing.insert(trailing.begin(), filepath::Base(cur));
    if (auto r = RealPath(parent)) {
      std::string out = *r;
      for (const auto& t : trailing) out = filepath::Join({out, t});
      return out;
    }
    cur = parent;
  }
}

Status safeSBPLPath(std::string_view path) {
  if (path.empty()) return Fail("sandbox: 空路径");
  if (path.find_first_of(std::string_view("\"\\\n\r\0", 5)) != std::string_view::npos)
    return Fail(Sprintf("sandbox: 路径含非法字符（不得含引号/反斜杠/换行）: %q", path));
  return Ok();
}

Status safeSBPLName(std::string_view name) {
  if (name.empty()) return Fail("sandbox: 空名称");
  if (name.find_first_of(std::string_view("\"\\\n\r\0", 5)) != std::string_view::npos)
    return Fail(Sprintf("sandbox: 名称含非法字符（不得含引号/反斜杠/换行）: %q", name));
  return Ok();
}

std::string userHome() {
  const char* h = std::getenv("HOME");
  return (h && *h) ? h : "/Users/unknown";
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return canonical((t && *t) ? t : "/tmp");
}

bool workspaceCarveOut(std::string_view workdir, const std::vector<std::string>& extra, std::string* root) {
  for (const auto& r : vaultRoots(userHome(), extra)) {
    std::string p = canonical(filepath::Join({r, "plain"}));
    if (Within(workdir, p)) {
      *root = r;
      return true;
    }
  }
  root->clear();
  return false;
}

bool agentHomeScopeOK(std::string_view agent_home, std::string_view home) {
  if (agent_home.empty() || home.empty()) return true;
  std::string a(agent_home);
  while (!a.empty() && a.back() == '/') a.pop_back();
  if (a.empty()) a = "/";
  if (a == home || a == "/") return false;
  return !Within(home, a);
}

bool guiRootScopeOK(std::string_view root, std::string_view home, const std::vector<denyEntry>& protected_entries) {
  if (root.empty() || root == "/") return false;
  if (!home.empty() && Within(home, root)) return false;
  for (const auto& e : protected_entries) {
    std::string c = canonical(e.Path);
    if (!c.empty() && Within(c, root)) return false;
  }
  return true;
}

Result<std::string> Profile(const SandboxOptions& o) {
  if (!ValidMode(o.Mode)) return Fail(Sprintf("sandbox: 非法 mode %q", o.Mode));
  if (o.Mode == "full" && !o.AcceptFull)
    return Fail("sandbox: full 档给整机写权限且关闭剪贴板/钥匙串防护，必须显式加 --i-accept-full-sandbox 才会启用");
  if (!ValidNetwork(o.Network)) return Fail(Sprintf("sandbox: 非法 network %q", o.Network));
  const std::string wd = canonical(o.WorkDir);
  if (wd.empty()) return Fail("sandbox: WorkDir 必填");
  VX_TRY(safeSBPLPath(wd));
  for (const auto& m : o.Modules) VX_TRY(safeSBPLPath(m));
  for (const auto& x : o.ExtraWritable) VX_TRY(safeSBPLPath(x));

  const std::string home = userHome();
  const std::string tmp = tempDir();
  const int gw = o.GatewayPort < 1 ? kDefaultGatewayPort : o.GatewayPort;
  const std::vector<std::string> extra =
      o.VaultRoot.empty() ? std::vector<std::string>{} : std::vector<std::string>{o.VaultRoot};
  const bool full = o.Mode == "full";
  const std::string pbcopy = Mac(platform::Tool::Pbcopy), pbpaste = Mac(platform::Tool::Pbpaste);
  const std::string shot = Mac(platform::Tool::Screencapture);

  Writer w;
  w.Line("(version 1)");
  w.Line("(deny default (with message \"vx:sandbox-denied\"))");
  w.Line(";; process / sysctl 最小面");
  w.Line("(allow process*)");
  w.Line("(allow sysctl-read)");
  w.Line("(allow mach-lookup)");
  w.Line(";; ---- pasteboard 双通路（CLI + NSPasteboard/XPC）----");
  if (!full) {
    if (!(o.GUI && o.GUIPasteboard)) {
      VX_TRY(w.PathLine("(deny process-exec (literal \"%s\"))", pbcopy));
      VX_TRY(w.PathLine("(deny process-exec (literal \"%s\"))", pbpaste));
      w.Line("(deny mach-lookup (global-name \"com.apple.pasteboard.1\"))");
      w.Line("(deny mach-register (global-name \"com.apple.pasteboard.1\"))");
    }
    w.Line(";; ---- CLI 截屏（/usr/sbin/screencapture）----");
    VX_TRY(w.PathLine("(deny process-exec (literal \"%s\"))", shot));
    w.Line(";; ---- keychain（securityd XPC）----");
    if (o.GUI && o.GUIKeychain)
      w.Line(";; gui 档显式放开：App 要读自己的钥匙串凭据（代价：security 可导出条目）");
    else
      w.Line("(deny mach-lookup (global-name \"com.apple.SecurityServer\"))");
    w.Line(";; ---- 截屏 / 统一日志 / Spotlight 元数据（非必要，全部收口）----");
    if (o.GUI) {
      w.Line(";; gui 档：windowserver 放行（否则 GUI 起不来窗口；防截屏靠 TCC 自检 + 网关拒图）");
    } else {
      w.Line("(deny mach-lookup (global-name \"com.apple.windowserver\"))");
      w.Line("(deny mach-lookup (global-name \"com.apple.windowserver.active\"))");
    }
    for (const char* n : {"com.apple.diagnosticd", "com.apple.axserver", "com.apple.logd", "com.apple.system.logger",
                          "com.apple.metadata.mds", "com.apple.metadata.mds.index"})
      w.Line(Sprintf("(deny mach-lookup (global-name \"%s\"))", n));
  }
  if (o.GUI && !o.BundleID.empty()) {
    VX_TRY(w.NameLine(";; ---- gui 档：mach-register（仅 %s 命名空间）----", o.BundleID));
    VX_TRY(w.NameLine("(allow mach-register (global-name \"%s\"))", o.BundleID));
    VX_TRY(w.NameLine("(allow mach-register (global-name-prefix \"%s.\"))", o.BundleID));
  }
  w.Line(";; PTY/ioctl：Seatbelt 无独立 ioctl 操作符；用 process* 覆盖即可（递归验证：原 (allow ioctl) 非法）");
  w.Line(";; PTY ioctl 由 process* 覆盖");
  w.Line(";; ---- read ----");
  VX_TRY(w.PathLine("(allow file-read* (subpath \"/\") (subpath \"%s\"))", wd));
  w.Line("(allow file-read-metadata (subpath \"/\"))");
  w.Line("(allow file-write* (literal \"/dev/null\"))");
  w.Line(";; ---- write ----");
  if (full) w.Line("(allow file-write*)");

  std::vector<std::string> writable;
  if (o.Mode == "module-write") {
    for (const auto& m : o.Modules) {
      std::string p = canonical(m[0] == '/' ? m : filepath::Join({wd, m}));
      VX_TRY(safeSBPLPath(p));
      writable.push_back(p);
    }
  } else if (o.Mode == "workspace-write") {
    writable.push_back(wd);
  }
  if (!full && !o.ExcludeTmp) writable.push_back(tmp);
  for (const auto& x : o.ExtraWritable) writable.push_back(canonical(x));
  for (const auto& p : writable) VX_TRY(w.PathLine("(allow file-write* (subpath \"%s\"))", p));

  w.Line(";; ---- denyWithinAllow（后写优先）----");
  const auto rw_rows = AgentReadWriteRows(home, extra);
  for (const auto& e : rw_rows) {
    std::string p = canonical(e.Path);
    VX_TRY(safeSBPLPath(p));
    w.Line(Sprintf(";; deny(rw) %s", e.Why));
    w.Line(Sprintf("(deny file-read* (subpath \"%s\"))", p));
    w.Line(Sprintf("(deny file-write* (subpath \"%s\"))", p));
  }

  // The carve-out re-opens the workspace for reading, and for writing only what the mode's
  // writable set put inside it: a read-only run must not write its workspace.
  std::string root;
  if (workspaceCarveOut(wd, extra, &root)) {
    VX_TRY(w.PathLine(";; ---- 工作区 carve-out（%s/plain 下）----", root));
    w.Line(Sprintf("(allow file-read* (subpath \"%s\"))", wd));
    if (full) {
      w.Line(Sprintf("(allow file-write* (subpath \"%s\"))", wd));
    } else {
      for (const auto& p : writable)
        if (Within(p, wd)) w.Line(Sprintf("(allow file-write* (subpath \"%s\"))", p));
    }
  }

  for (const auto& e : denyWritePaths(home, wd)) {
    std::string p = canonical(e.Path);
    VX_TRY(safeSBPLPath(p));
    w.Line(Sprintf(";; deny(w) %s", e.Why));
    w.Line(Sprintf("(deny file-write* (subpath \"%s\"))", p));
  }

  std::string agent_home;
  if (!o.AgentHome.empty()) {
    agent_home = canonical(o.AgentHome);
    VX_TRY(safeSBPLPath(agent_home));
    if (!agentHomeScopeOK(agent_home, canonical(home)))
      return Fail(Sprintf("sandbox: 私有 HOME %s 是真实家目录的祖先或本身（会掀开 deny 清单），拒绝", agent_home));
    w.Line(Sprintf(";; ---- 私有 HOME carve-out（%s）----", agent_home));
    w.Line(Sprintf("(allow file-read* (subpath \"%s\"))", agent_home));
    w.Line(Sprintf("(allow file-write* (subpath \"%s\"))", agent_home));
  }

  for (const auto& r : o.GUIRoots) {
    std::string g = canonical(r);
    VX_TRY(safeSBPLPath(g));
    if (!guiRootScopeOK(g, canonical(home), denyReadWritePaths(home, extra)))
      return Fail(Sprintf("sandbox: GUI 根 %s 是家目录本身/祖先，或覆盖了受保护路径，拒绝", g));
    w.Line(Sprintf(";; ---- GUI 档读写根（%s）----", g));
    w.Line(Sprintf("(allow file-read* (subpath \"%s\"))", g));
    w.Line(Sprintf("(allow file-write* (subpath \"%s\"))", g));
  }

  w.Line(";; 防 mv/rm 绕过：祖先 literal + unlink deny");
  {
    std::string hooks = canonical(filepath::Join({wd, ".git", "hooks"}));
    VX_TRY(w.PathLine("(deny file-write-unlink (require-all (literal \"%s\")))", hooks));
    for (const auto& e : rw_rows)
      VX_TRY(w.PathLine("(deny file-write-unlink (require-all (literal \"%s\")))", canonical(e.Path)));
  }

  w.Line(";; ---- network ----");
  w.Line("(deny network*)");
  if (o.Network == "all") {
    w.Line("(allow network*)");
  } else if (o.Network == "gateway") {
    w.Line(Sprintf("(allow network-outbound (remote ip \"localhost:%d\"))", gw));
    if (o.ProxyPort > 0 && o.ProxyPort != gw)
      w.Line(Sprintf("(allow network-outbound (remote ip \"localhost:%d\"))", o.ProxyPort));
    if (o.GUI) {
      w.Line("(allow network-bind (local ip \"localhost:*\"))");
      w.Line("(allow network-inbound (local ip \"localhost:*\"))");
      w.Line(Sprintf("(deny network-bind (local ip \"localhost:%d\"))", gw));
      w.Line(Sprintf("(deny network-inbound (local ip \"localhost:%d\"))", gw));
      for (const auto& s : {tmp, agent_home}) {
        if (s.empty()) continue;
        VX_TRY(w.PathLine("(allow network-bind (local unix-socket (subpath \"%s\")))", s));
      }
    }
  } else if (o.Network == "loopback") {
    w.Line("(allow network-outbound (remote ip \"localhost:*\"))");
    w.Line("(allow network-bind (local ip \"localhost:*\"))");
    w.Line("(allow network-inbound (local ip \"localhost:*\"))");
    w.Line(Sprintf("(deny network-bind (local ip \"localhost:%d\"))", gw));
    w.Line(Sprintf("(deny network-inbound (local ip \"localhost:%d\"))", gw));
  }
  if (o.ExcludeTmp) w.Line(";; exclude tmp 写已在 write 段省略");
  return std::move(w.text());
}

}  // namespace varnox::sandbox
