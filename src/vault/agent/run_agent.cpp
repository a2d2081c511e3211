#include "vault/agent/run_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <functional>
#include <vector>

#include "agentconf/agentconf.h"
#include "audit/audit.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "base/timefmt.h"
#include "gateway/mask_rules.h"
#include "gateway/token.h"
#include "platform/tools.h"
#include "proxy/envs.h"
#include "proxy/server.h"
#include "sandbox/run.h"
#include "vault/agent/agent_home.h"
#include "vault/agent/run_agent_internal.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/session/session.h"
#include "vault/session/settle.h"
#include "vault/session/work_start.h"

namespace varnox::vault {

namespace {

// Clean-ups registered on the way, run in reverse order on every way out.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

size_t listLen(const Json& summary, const char* key) {
  if (!summary.is_object() || !summary.contains(key) || !summary[key].is_array()) return 0;
  for (const auto& e : summary[key])
    if (!e.is_string()) return 0;
  return summary[key].size();
}

// Points standard output and error at /dev/null for its life (the run is single-threaded).
class QuietStdio {
 public:
  QuietStdio() {
    std::fflush(stdout);
    std::fflush(stderr);
    int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nul < 0) return;
    out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    err_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    ::close(nul);
  }
  ~QuietStdio() {
    if (out_ >= 0) ::dup2(out_, 1), ::close(out_);
    if (err_ >= 0) ::dup2(err_, 2), ::close(err_);
  }

 private:
  int out_ = -1, err_ = -1;
};

}  // namespace

const Clock*& agentRunClock() {
  static const Clock* clock = &SystemClock();
  return clock;
}

bool liveSession(const Paths& paths, std::string_view project) {
  auto s = loadSession(paths, project);
  return s && !s->Materializing && s->ExpiresAt > Now();
}

Status checkAgentNetworkFit(std::string_view agentID, std::string_view network) {
  auto a = agentconf::FindAdapter(std::string(agentID));
  if (!a || !a->NeedsLoopbackListen || network == "loopback" || network == "all") return Ok();
  return Fail(
      Sprintf("agent: %s 需要在 loopback 上开本地监听器（它自带嵌套沙箱代理），当前 network=%s 不给 → "
              "会卡死在启动阶段（真机：listen "
              "EPERM）。请改用 --network loopback --i-accept-network（代价：该 Agent 能连到本机其它 loopback "
              "服务，风险有审计留痕）",
              a->Name, network));
}

std::vector<std::string> maskAgentArgv(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (const auto& a : argv) out.push_back(gateway::MaskValueOnly(a));
  return out;
}

std::string formatSettleNote(const Json& summary) {
  if (summary.is_null()) return "";
  return Sprintf("已加密回写（改 %d 删 %d）· verify OK", static_cast<int>(listLen(summary, "modified")),
                 static_cast<int>(listLen(summary, "deleted")));
}

void writeAgentSessionJSONL(const Paths& paths, const Json& record) {
  (void)audit::Append(paths.Audit + "/agent.jsonl", record);
}

Status RunAgent(const Paths& paths, AgentRunOptions opts, std::optional<AgentResult>& result,
                std::string* start_failure) {
  result.reset();
  if (opts.Argv.empty()) return Fail("agent: 缺少命令");
  struct stat st {};
  if (::stat(paths.metaPath(opts.Project).c_str(), &st) != 0)
    return Fail(Sprintf("agent: 项目不存在: %s（请先 lock）", opts.Project));

  // Session: a live one is reused unchanged; a half-written one is not live, so work start
  // waits for the project lock and refuses or recovers it.
  Warnings warnings;
  Session sess;
  if (auto s = loadSession(paths, opts.Project); s && !s->Materializing && s->ExpiresAt > agentRunClock()->Now()) {
    sess = *s;
  } else {
    if (!opts.MayOpenSession) return Fail(kAgentNoCodeText);
    auto started = WorkStart(
        paths, opts.Project, opts.TTL < 1 ? kDefaultSessionTTL : opts.TTL, opts.AllowSecret,
        WorkStartOptions{.Modules = opts.Modules, .Only = {}, .WarnTo = &warnings, .OnLockWait = opts.OnWarning});
    Pass(warnings, opts.OnWarning);
    if (!started) return Fail(started.error());
    sess = *started;
  }

  sandbox::SandboxOptions so;
  so.Mode = opts.Mode.empty() ? "workspace-write" : opts.Mode;
  so.Network = opts.Network.empty() ? "gateway" : opts.Network;
  so.WorkDir = paths.PlainDir(opts.Project);
  so.Modules = opts.Modules;
  so.GatewayPort = opts.GatewayPort < 1 ? sandbox::kDefaultGatewayPort : opts.GatewayPort;
  so.VaultRoot = paths.Root;

  if (auto fit = checkAgentNetworkFit(opts.AgentID, so.Network); !fit) return Fail(fit.error());
  const std::string gatewayURL = Sprintf("http://127.0.0.1:%d", so.GatewayPort);

  std::string scoped;
  if (so.Network == "gateway" || so.Network == "loopback") {
    if (auto machine = gateway::LoadToken(); machine && !machine->empty()) {
      scoped = gateway::MakeScopedToken(*machine, opts.Project);
      if (scoped.empty()) return Fail("agent: 无法铸造项目级 token，已拒绝下发机器级凭证（fail-loud）");
    }
    for (auto& [k, v] : gateway::ForceEnvs(gatewayURL, scoped)) so.Env[k] = v;
  }

  Cleanups cleanups;
  if (opts.MITM) {
    if (so.Network != "gateway") return Fail("agent: 接管模式只支持 gateway 档（当前 " + so.Network + "）");
    if (scoped.empty()) return Fail("agent: 接管模式需要网关 token（请先 varnox gateway serve）");
    const int proxyPort = opts.ProxyPort < 1 ? proxy::kDefaultPort : opts.ProxyPort;
    proxy::Config pc;
    pc.Listen = Sprintf("127.0.0.1:%d", proxyPort);
    pc.GatewayURL = gatewayURL;
    pc.Token = scoped;
    pc.AuditPath = paths.Audit + "/proxy.jsonl";
    // The agent's only way out is this proxy's port: a blind tunnel or a plain relay to any
    // other host would make the gateway-only network mean nothing.
    pc.DenyTunnel = true;
    auto srv = proxy::New(pc);
    if (!srv) return Fail(Errorf("agent: 起接管代理失败: %w", srv.error()));
    if (auto st = (*srv)->Start(); !st) return Fail(Errorf("agent: 接管代理监听失败: %w", st.error()));
    cleanups.Add([s = *srv] { (void)s->Close(); });
    std::string dir = filepath::Join({sandbox::tempDir(), "varnox-mitm-XXXXXX"});
    if (!::mkdtemp(dir.data()))
      return Fail(Errorf("agent: 建 CA 信任包目录失败: %w", Error(std::string("mkdtemp: ") + std::strerror(errno))));
    cleanups.Add([dir] { osfs::RemoveAll(dir); });
    const std::string bundle = dir + "/ca-bundle.pem";
    if (auto st = (*srv)->ca().WriteTrustBundle(bundle, platform::SystemCertBundlePath()); !st)
      return Fail(Errorf("agent: 写 CA 信任包失败: %w", st.error()));
    for (auto& [k, v] : proxy::ProxyEnvs(proxy::ProxyURL("127.0.0.1", proxyPort), bundle)) so.Env[k] = v;
    so.ProxyPort = proxyPort;
  }
  if (!opts.AgentID.empty()) {
    const char* real = std::getenv("HOME");
    if (!real || !*real) return Fail(Errorf("agent: 取真实家目录失败: %w", Error("$HOME is not defined")));
    auto home = prepareAgentHome(paths.Root, real, gatewayURL, scoped, opts);
    if (!home) return Fail(home.error());
    cleanups.Add(home->Cleanup);
    so.AgentHome = home->Path;
    for (auto& [k, v] : home->Env) so.Env[k] = v;
  }

  AgentResult res;
  sandbox::DoctorReport report;
  {
    // The probes' own output is no part of the run's; their verdicts are printed instead.
    QuietStdio quiet;
    report = sandbox::Doctor(so);
  }
  res.Doctor = report.results;
  if (!report.ok) {
    (void)SettleOpts(paths, opts.Project,
                     SettleOptions{.Confirmed = true, .Force = true, .QuietSeconds = 0, .WarnTo = &warnings});
    Pass(warnings, opts.OnWarning);
    result = res;
    return Fail(Errorf("agent: sandbox doctor 未通过，已收工: %w", sandbox::ErrDoctorFailed));
  }

  auto t0 = std::chrono::steady_clock::now();
  auto ran = sandbox::Run(opts.Argv, so);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  if (ran) {
    res.ExitCode = *ran;
  } else {
    res.ExitCode = 1;
    if (start_failure) *start_failure = ran.error().message();
  }

  std::string note;
  if (opts.NoSettle) {
    note = "跳过（--no-settle）";
  } else {
    auto sum = SettleOpts(paths, opts.Project,
                          SettleOptions{.Confirmed = true, .Force = true, .QuietSeconds = 0, .WarnTo = &warnings});
    Pass(warnings, opts.OnWarning);
    if (!sum) {
      result = res;
      return Fail(Errorf("agent: 收工失败: %w", sum.error()));
    }
    res.Settled = true;
    res.Summary = *sum;
    note = formatSettleNote(res.Summary);
  }

  const auto masked = maskAgentArgv(opts.Argv);
  Json rec;
  rec["ts"] = RFC3339NanoUTC(Now());
  rec["project"] = opts.Project;
  rec["target"] = opts.Project;
  rec["mode"] = so.Mode;
  rec["network"] = so.Network;
  rec["exit_code"] = res.ExitCode;
  rec["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  rec["settle"] = note;
  rec["agent_id"] = opts.AgentID;
  rec["agent_home"] = so.AgentHome;
  rec["argv"] = masked;
  rec["workdir"] = so.WorkDir;
  writeAgentSessionJSONL(paths, rec);
  if (so.Network != "gateway")
    (void)Audit(paths, "network-mode",
                Json{{"project", opts.Project}, {"network", so.Network}, {"accepted", opts.NetworkAccepted}});
  (void)Audit(paths, "agent",
              Json{{"project", opts.Project},
                   {"argv", masked},
                   {"mode", so.Mode},
                   {"network", so.Network},
                   {"agent_id", opts.AgentID},
                   {"network_accepted", opts.NetworkAccepted},
                   {"exit", res.ExitCode},
                   {"settled", res.Settled},
                   {"ttl", sess.TTL},
                   {"modules", sess.Modules},
                   {"released", sess.Released.size()},
                   {"force_gateway", so.Network == "gateway"}});
  result = res;
  return Ok();
}

}  // namespace varnox::vault
