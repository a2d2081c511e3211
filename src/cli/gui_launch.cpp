#include "cli/gui_launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "agentconf/agentconf.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "platform/app_launch.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "proxy/envs.h"
#include "sandbox/desktop.h"
#include "sandbox/doctor.h"
#include "sandbox/run.h"
#include "vault/home/vault_audit.h"
#include "vxault/vxault.h"

namespace varnox::cli {
namespace {

constexpr std::string_view kProxyFlag = "--proxy-server=";
constexpr std::string_view kPinFlag = "--ignore-certificate-errors-spki-list=";

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::string joinBlank(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s;
}

// The exit error as the app's end reports it.
Error exitError(int status, int sig) {
  if (sig == 0) return Error(Sprintf("exit status %d", status));
  const char* name = sig == SIGKILL ? "killed" : sig == SIGTERM ? "terminated" : sig == SIGINT ? "interrupt" : nullptr;
  return Error(name ? Sprintf("signal: %s", name) : Sprintf("signal: %s", strsignal(sig)));
}

}  // namespace

const std::set<std::string>& guiSandboxAllowlist() {
  static const std::set<std::string> ids = {"minimax"};
  return ids;
}

std::vector<std::string> chromiumLaunchArgs(std::vector<std::string> args, int proxyPort,
                                            const std::vector<std::string>& pins) {
  bool hasProxy = false, hasPins = false;
  for (const auto& a : args) {
    hasProxy = hasProxy || (a.size() >= kProxyFlag.size() && a.starts_with(kProxyFlag));
    hasPins = hasPins || (a.size() >= kPinFlag.size() && a.starts_with(kPinFlag));
  }
  if (!hasProxy) args.push_back(Sprintf("--proxy-server=127.0.0.1:%d", proxyPort));
  if (!hasPins && !pins.empty()) {
    std::string flag(kPinFlag);
    for (size_t i = 0; i < pins.size(); ++i) flag += (i ? "," : "") + pins[i];
    args.push_back(flag);
  }
  return args;
}

std::vector<pid_t> runningInstances(const std::string& exe) {
  std::vector<pid_t> ids;
  auto r = platform::Run({.argv = {platform::ToolPath(platform::Tool::Ps), "-ax", "-o", "pid=,command="}});
  if (!r || r->exit_code != 0) return ids;
  const pid_t self = getpid();
  size_t from = 0;
  while (from < r->out.size()) {
    size_t lf = r->out.find('\n', from);
    std::string_view line =
        TrimSpace(std::string_view(r->out).substr(from, lf == std::string::npos ? std::string::npos : lf - from));
    from = lf == std::string::npos ? r->out.size() : lf + 1;
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank < 1) continue;
    std::string_view idText = TrimSpace(line.substr(0, blank));
    std::string_view cmd = TrimSpace(line.substr(blank));
    int id = 0;
    auto [p, ec] = std::from_chars(idText.data(), idText.data() + idText.size(), id);
    if (ec != std::errc() || p != idText.data() + idText.size() || id == self) continue;
    if (cmd.starts_with(exe) && cmd.find("Helper") == std::string_view::npos &&
        cmd.find("crashpad") == std::string_view::npos)
      ids.push_back(id);
  }
  return ids;
}

Status waitForApp(pid_t pid) {
  struct Ended {
    int status = 0, sig = 0;
    std::optional<Error> err;
  };
  std::promise<Ended> done;
  std::future<Ended> result = done.get_future();
  std::thread([pid, p = std::move(done)]() mutable {
    Ended e;
    auto st = platform::WaitChild(pid, &e.sig);
    if (!st)
      e.err = st.error();
    else
      e.status = *st;
    p.set_value(e);
  }).detach();
  while (true) {
    if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      Ended e = result.get();
      if (e.err) return Fail(Errorf("mitm: App 退出: %w", *e.err));
      if (e.sig == 0 && e.status == 0) return Ok();
      return Fail(Errorf("mitm: App 退出: %w", exitError(e.status, e.sig)));
    }
    if (TakeStopSignal(std::chrono::milliseconds(100))) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      (void)result.get();
      out("mitm proxy stopped\n");
      return Ok();
    }
  }
}

Status launchGUI(launchOptions o) {
  const char* real = std::getenv("HOME");
  if (!real || !*real) return Fail(Errorf("mitm: 取真实家目录失败: %w", Error("$HOME is not defined")));
  std::string realHome = real;

  std::string home = o.Home;
  if (home.empty()) {
    if (o.Agent.empty()) return Fail("mitm: --launch 必须配 --agent（要知道搬哪些配置）或 --home");
    home = filepath::Join({vxault::Root(), "run", "gui-home", o.Agent});
  }
  if (auto s = fsutil::MkdirAll(home, 0700); !s) return Fail(Errorf("mitm: 建私有 HOME 失败: %w", s.error()));

  if (!o.Agent.empty()) {
    auto a = agentconf::FindAdapter(o.Agent);
    if (!a) return Fail(Sprintf("mitm: 未知 Agent %q（varnox agent-config list 看清单）", o.Agent));
    auto copied = agentconf::CopyManagedFiles(realHome, home, *a);
    if (!copied) return Fail(Errorf("mitm: 搬 Agent 配置到私有 HOME 失败: %w", copied.error()));
    if (copied->empty())
      return Fail(Sprintf(
          "mitm: %s 的受管配置一个都没搬（真实家目录 %s 下没有）—— 接管不成立：App 在私有 HOME 里找不到自己的凭据",
          a->Name, realHome));
    out(Sprintf("私有 HOME：%s（已搬 %s）\n", home, a->Name));
    for (const auto& rel : *copied) out(Sprintf("  · %s\n", rel));
    if (a->Stack == "chromium") {
      Result<std::vector<std::string>> pins =
          o.LeafSPKIs ? o.LeafSPKIs() : Result<std::vector<std::string>>(std::vector<std::string>{});
      if (!pins) return Fail(Errorf("mitm: 算叶子 SPKI 失败（Chromium 栈需要它来放行 CA）: %w", pins.error()));
      o.LaunchArgs = chromiumLaunchArgs(o.LaunchArgs, o.ProxyPort, *pins);
      out(Sprintf("Chromium 栈：已注入 --proxy-server 与 %d 个叶子 SPKI 白名单\n", pins->size()));
      if (o.Sandbox == "gui" && !o.KeepInnerSandbox) {
        o.LaunchArgs.push_back("--no-sandbox");
        out("gui 档：已注入 --no-sandbox（外层含 deny 规则时 Chromium 无法嵌套沙箱）\n");
      }
    }
  }

  std::map<std::string, std::string> env = proxy::ProxyEnvs(proxy::ProxyURL("127.0.0.1", o.ProxyPort), o.CAPath);
  env["HOME"] = home;
  o.Home = home;

  if (o.Sandbox == "gui") return launchGUISandboxed(env, o);

  // The app gets what a sandboxed child gets: the environment scrubbed of secrets (the
  // passphrase, the seal pass, vendor keys), the map laid over it; no descriptor above 2.
  std::vector<std::string> argv{o.Launch};
  argv.insert(argv.end(), o.LaunchArgs.begin(), o.LaunchArgs.end());
  out(Sprintf("启动：%s %s\n", o.Launch, joinBlank(o.LaunchArgs)));
  auto pid = platform::StartAppGroup(argv, sandbox::ChildEnv(env));
  if (!pid) return Fail(Errorf("mitm: 启动 App 失败: %w", pid.error()));
  return waitForApp(*pid);
}

Status launchGUISandboxed(const std::map<std::string, std::string>& env, const launchOptions& o) {
  if (!o.Agent.empty() && !guiSandboxAllowlist().contains(o.Agent))
    return Fail(
        Sprintf("mitm: gui 沙箱档目前只对白名单 Agent 开放（%q 不在名单里）。\n名单：minimax。其它 Agent 请用不带 "
                "--sandbox 的 L3 接管；\n验证过再把它加进 guiSandboxAllowlist",
                o.Agent));
  if (auto ids = runningInstances(o.Launch); !ids.empty())
    return Fail(
        Sprintf("mitm: %s 已在运行（pid %v）—— gui 沙箱接管必须独占运行。\nChromium "
                "的进程单例会把命令行转交给已有实例，沙箱实例会直接退出（假接管）。\n请先退出它再重试",
                o.Launch, ids));
  auto [verdict, detail] = sandbox::ScreenRecordingProbe();
  if (verdict == "denied") {
    out(Sprintf("屏幕录制自检：无授权（%s）\n", detail));
  } else if (!o.AcceptScreenRecording) {
    return Fail(
        Sprintf("mitm: gui 档拒绝启动 —— %s\ngui 档必须放行 windowserver（否则 App 起不来窗口），所以防截屏只能靠 "
                "TCC：\n启动链持有屏幕录制授权时，被启动的 App 会继承它 → "
                "能抓别人窗口。\n处置：从没有该授权的宿主启动，或显式加 --i-accept-screen-recording（审计留痕）",
                detail));
  } else {
    out(Sprintf("⚠️ 屏幕录制自检未通过，但已显式接受：%s\n", detail));
  }

  std::string workdir = o.WorkDir.empty() ? o.Home : o.WorkDir;
  std::vector<std::string> roots = o.GUIRoots;
  if (!o.CAPath.empty()) roots.push_back(o.CAPath);

  std::string bundleID;
  if (auto id = sandbox::BundleIDForExecutable(o.Launch); id) {
    bundleID = *id;
  } else {
    out(
        Sprintf("⚠️ 取 bundle id 失败（%v）：Chromium 栈可能起不来（它要 mach-register "
                "自己的命名空间）\n",
                id.error()));
  }

  sandbox::SandboxOptions so;
  so.Mode = "workspace-write";
  so.Network = "gateway";
  so.GUI = true;
  so.WorkDir = workdir;
  so.GatewayPort = o.GatewayPort;
  so.ProxyPort = o.ProxyPort;
  so.VaultRoot = vxault::Root();
  so.AgentHome = o.Home;
  so.Env = env;
  so.GUIKeychain = o.GUIKeychain;
  so.GUIPasteboard = o.GUIPasteboard;
  so.GUIRoots = roots;
  so.BundleID = bundleID;

  if (auto p = paths(); p) {
    Json rec = Json::object();
    rec["agent"] = o.Agent;
    rec["tier"] = "gui";
    rec["workdir"] = workdir;
    rec["keychain"] = o.GUIKeychain;
    rec["pasteboard"] = o.GUIPasteboard;
    rec["screen_recording"] = verdict;
    rec["accepted"] = o.AcceptScreenRecording;
    rec["inner_sandbox_kept"] = o.KeepInnerSandbox;
    rec["gui_roots"] = o.GUIRoots;
    rec["bundle_id"] = bundleID;
    (void)vault::Audit(*p, "gui-sandbox-launch", std::move(rec));
  }

  sandbox::DoctorReport report = sandbox::Doctor(so);
  int failed = 0, screenOnly = 0;
  for (const auto& r : report.results) {
    out(Sprintf("%s  %-22s expect=%s actual=%s %s\n", r.OK ? "OK" : "FAIL", r.Probe, r.Expect, r.Actual, r.Detail));
    if (!r.OK) {
      failed++;
      if (r.Probe == "screen-recording-deny") screenOnly++;
    }
  }
  if (!report.ok) {
    if (o.AcceptScreenRecording && failed > 0 && failed == screenOnly) {
      out("⚠️ 已显式接受屏幕录制授权，忽略 screen-recording-deny 探针\n");
    } else {
      return Fail(Errorf("mitm: gui 档 sandbox doctor 未通过: %w", sandbox::ErrDoctorFailed));
    }
  }

  std::vector<std::string> argv{o.Launch};
  argv.insert(argv.end(), o.LaunchArgs.begin(), o.LaunchArgs.end());
  auto started = sandbox::StartGroup(argv, so);
  if (!started) return Fail(Errorf("mitm: gui 沙箱启动失败: %w", started.error()));
  out(Sprintf("启动（gui 沙箱）：%s %s\n", o.Launch, joinBlank(o.LaunchArgs)));
  Status st = waitForApp(started->pid);
  if (started->cleanup) started->cleanup();
  return st;
}

}  // namespace varnox::cli
