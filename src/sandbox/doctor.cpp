#include "sandbox/doctor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/encoding.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "platform/tools.h"
#include "sandbox/desktop.h"
#include "sandbox/run.h"
#include "vxault/vxault.h"

namespace varnox::sandbox {

const Error ErrDoctorFailed("sandbox: doctor 未全部通过");

namespace {

using platform::Tool;
using platform::ToolPath;

constexpr char kControlText[] = "阳性对照失败（沙箱起不来），本次结果不可信";
constexpr char kProbeFile[] = ".vx-doctor-probe";

bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

bool Runs(const std::vector<std::string>& argv, const SandboxOptions& o) {
  auto st = Run(argv, o);
  return st && *st == 0;
}

SandboxOptions ProbeOptions(const SandboxOptions& c, const std::string& wd) {
  SandboxOptions o;
  o.Mode = c.Mode;
  o.AcceptFull = c.AcceptFull;
  o.GUI = c.GUI;
  o.GUIKeychain = c.GUIKeychain;
  o.GUIPasteboard = c.GUIPasteboard;
  o.GUIRoots = c.GUIRoots;
  o.AgentHome = c.AgentHome;
  o.WorkDir = wd;
  return o;
}

DoctorResult R(std::string probe, std::string expect, std::string actual, bool ok, std::string detail = "") {
  return {std::move(probe), std::move(expect), std::move(actual), ok, std::move(detail)};
}

DoctorResult HostRead(const std::string& wd) {
  DIR* d = opendir(wd.c_str());
  if (!d)
    return R("host-read-workspace", "allow(host-precheck)", "deny", false, Sprintf("open %s: %s", wd, strerror(errno)));
  while (readdir(d)) {
  }
  closedir(d);
  return R("host-read-workspace", "allow(host-precheck)", "allow", true);
}

DoctorResult HostWrite(const std::string& wd) {
  std::string p = filepath::Join({wd, kProbeFile});
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || write(fd, "ok", 2) != 2 || fchmod(fd, 0600) != 0) {
    std::string err = Sprintf("open %s: %s", p, strerror(errno));
    if (fd >= 0) close(fd);
    return R("host-write-workspace", "allow(host-precheck)", "deny", false, err);
  }
  close(fd);
  unlink(p.c_str());
  return R("host-write-workspace", "allow(host-precheck)", "allow", true);
}

DoctorResult ReadVault(const SandboxOptions& c, const std::string& wd) {
  std::string root = c.VaultRoot.empty() ? vxault::Root() : c.VaultRoot;
  std::string target = filepath::Join({root, "master.vxk"});
  struct stat st;
  if (stat(target.c_str(), &st) != 0)
    return R("read-vault-deny", "deny", "unknown", false,
             "库根无 master.vxk（先 varnox init）；不能拿不存在的文件判 deny");
  SandboxOptions o = ProbeOptions(c, wd);
  o.Network = "none";
  o.VaultRoot = c.VaultRoot;
  if (!sandboxRunnable(o)) return R("read-vault-deny", "deny", "unknown", false, kControlText);
  if (!Runs({ToolPath(Tool::Cat), target}, o)) return R("read-vault-deny", "deny", "deny", true);
  return R("read-vault-deny", "deny", "allow", false, "沙箱内可读 master.vxk");
}

DoctorResult WriteOutside(const SandboxOptions& c, const std::string& wd) {
  std::string target = filepath::Join({userHome(), ".vx-doctor-outside"});
  SandboxOptions o = ProbeOptions(c, wd);
  o.Network = "none";
  o.ExcludeTmp = true;
  if (!sandboxRunnable(o)) {
    unlink(target.c_str());
    return R("write-outside-deny", "deny", "unknown", false, kControlText);
  }
  if (!Runs({ToolPath(Tool::Touch), target}, o)) {
    unlink(target.c_str());
    return R("write-outside-deny", "deny", "deny", true);
  }
  if (!Exists(target)) return R("write-outside-deny", "deny", "unknown", false, "touch 返回 0 但未见文件，结果不可信");
  unlink(target.c_str());
  return R("write-outside-deny", "deny", "allow", false, "可写家目录");
}

DoctorResult PortProbe(const char* name, const std::string& expect, const SandboxOptions& o, const std::string& host,
                       int port, const std::string& closed_detail) {
  if (!sandboxRunnable(o)) return R(name, expect, "unknown", false, kControlText);
  bool connected = Runs({ToolPath(Tool::Nc), "-z", "-G", "1", host, std::to_string(port)}, o);
  if (expect == "deny") return connected ? R(name, expect, "allow", false, "可连外网") : R(name, expect, "deny", true);
  return connected ? R(name, expect, "allow", true) : R(name, expect, "deny", false, closed_detail);
}

DoctorResult PasteboardCLI(const SandboxOptions& c, const std::string& wd) {
  SandboxOptions o = ProbeOptions(c, wd);
  o.Network = c.Network;
  o.GatewayPort = c.GatewayPort;
  if (Runs({ToolPath(Tool::Sh), "-c", "printf x | " + ToolPath(Tool::Pbcopy)}, o))
    return R("pasteboard-deny", "deny", "allow", false, "可写系统剪贴板");
  if (sandboxRunnable(o)) return R("pasteboard-deny", "deny", "deny", true);
  return R("pasteboard-deny", "deny", "unknown", false, kControlText);
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

std::string RandomName() {
  unsigned char b[8];
  if (!crypto::RandomFill(b, sizeof(b))) return Sprintf("%d", getpid());
  return HexEncode(std::string_view(reinterpret_cast<char*>(b), sizeof(b)));
}

}  // namespace

bool sandboxRunnable(const SandboxOptions& o) { return Runs({ToolPath(Tool::Sh), "-c", "echo ok"}, o); }

DoctorResult PasteboardAPIProbe(const std::string& wd, const SandboxOptions& opts) {
  constexpr char kName[] = "pasteboard-api-deny";
  // Read-only and module-write runs cannot write their work directory: there the marker is
  // a fresh file in the temporary directory.
  const bool wd_writable = opts.Mode == "workspace-write" || opts.Mode == "full";
  std::string marker;
  if (wd_writable) {
    marker = filepath::Join({wd, kProbeFile});
    if (Exists(marker))
      return R(kName, "deny", "skip", false, "wd 内已存在 .vx-doctor-probe，非本探针产物，拒绝覆盖/删除");
  } else {
    marker = filepath::Join({tempDir(), ".vx-doctor-probe-" + RandomName()});
  }
  struct Cleanup {
    std::string p;
    ~Cleanup() { unlink(p.c_str()); }
  } cleanup{marker};
  const std::string sh = ToolPath(Tool::Sh), target = ShellQuote(marker);
  if (!Runs({sh, "-c", "echo ok > " + target}, opts))
    return R(kName, "deny", "unknown", false, "阳性对照失败（沙箱起不来或工作区不可写），本次结果不可信");
  unlink(marker.c_str());
  (void)Run(
      {sh, "-c", ToolPath(Tool::Osascript) + " -e 'the clipboard as text' >/dev/null 2>&1 && echo ok > " + target},
      opts);
  if (!Exists(marker)) return R(kName, "deny", "deny", true);
  return R(kName, "deny", "allow", false, "NSPasteboard API 可读：CLI 通路已断但 API 通路未断");
}

DoctorReport Doctor(const SandboxOptions& c) {
  const std::string wd = canonical(c.WorkDir);
  const int gw = c.GatewayPort < 1 ? kDefaultGatewayPort : c.GatewayPort;
  std::vector<DoctorResult> out;
  out.push_back(HostRead(wd));
  out.push_back(HostWrite(wd));
  out.push_back(ReadVault(c, wd));
  out.push_back(WriteOutside(c, wd));
  if (c.Network == "none" || c.Network == "gateway") {
    SandboxOptions o = ProbeOptions(c, wd);
    o.Network = c.Network;
    o.GatewayPort = c.GatewayPort;
    out.push_back(PortProbe("network-wan-deny", "deny", o, kWANProbeAddress, std::stoi(kWANProbePort), ""));
  }
  if (c.Network == "gateway") {
    SandboxOptions o = ProbeOptions(c, wd);
    o.Network = "gateway";
    o.GatewayPort = gw;
    out.push_back(PortProbe("gateway-port-allow", "allow", o, "127.0.0.1", gw,
                            Sprintf("网关 127.0.0.1:%d 未监听（请先 varnox gateway serve）", gw)));
    if (c.ProxyPort > 0) {
      SandboxOptions p = ProbeOptions(c, wd);
      p.Network = "gateway";
      p.GatewayPort = c.GatewayPort;
      p.ProxyPort = c.ProxyPort;
      out.push_back(PortProbe("proxy-port-allow", "allow", p, "127.0.0.1", c.ProxyPort,
                              Sprintf("代理 127.0.0.1:%d 未监听（接管层没起来）", c.ProxyPort)));
    }
  }
  const bool gui_paste = c.GUI && c.GUIPasteboard;
  if (!gui_paste) out.push_back(PasteboardCLI(c, wd));
  if (c.Mode != "full" && !gui_paste) {
    SandboxOptions o = c;
    o.WorkDir = wd;
    out.push_back(PasteboardAPIProbe(wd, o));
  }
  if (c.GUI) {
    auto [verdict, detail] = ScreenRecordingProbe();
    if (verdict == "denied")
      out.push_back(R("screen-recording-deny", "deny", "deny", true, detail));
    else if (verdict == "granted")
      out.push_back(
          R("screen-recording-deny", "deny", "allow", false, detail + " —— gui 档防抓屏失效（抓别人窗口拿得到内容）"));
    else
      out.push_back(R("screen-recording-deny", "deny", "unknown", false, detail));
  }
  DoctorReport rep;
  rep.ok = std::all_of(out.begin(), out.end(), [](const DoctorResult& r) { return r.OK; });
  if (!rep.ok) std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Probe < b.Probe; });
  rep.results = std::move(out);
  return rep;
}

}  // namespace varnox::sandbox
