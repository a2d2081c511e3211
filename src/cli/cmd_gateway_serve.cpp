// `gateway serve|status|token|test|stop`: the loopback gateway with the project API mounted,
// the token prefix, the whole token for the companion app only, an in-process self-test of
// the front door, and stopping a running gateway. serve owns run/gateway.pid and
// run/gateway.sandbox.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/settings.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "gateway/audit_queue.h"
#include "gateway/server.h"
#include "gateway/token.h"
#include "grant/parent_app.h"
#include "platform/parent_process.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "sandbox/gateway_profile.h"
#include "vault/agent/project_api.h"
#include "vxault/vxault.h"
#include "vxve1/vxve1.h"

namespace varnox::cli {
namespace {

constexpr int kDefaultPort = 9999;
constexpr const char* kSelfTestToken = "gwprobe-dry-bearer-7kq2mxv9z";

std::string runDir() { return vxault::Root() + "/run"; }
std::string pidFile() { return runDir() + "/gateway.pid"; }
std::string sandboxFile() { return runDir() + "/gateway.sandbox"; }

// Run files are written in place, mode 0600, in a 0700 run folder; failures are ignored.
void writeRunFile(const std::string& path, const std::string& data) {
  ::mkdir(runDir().c_str(), 0700);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)!::write(fd, data.data(), data.size());
  ::fchmod(fd, 0600);
  ::close(fd);
}

std::optional<long> decimal(std::string_view s) {
  long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The gateway's sandboxed re-execution. Under its profile the home root (where the vxve1
// installation key lives) and the keychain store cannot be written, so the two secrets the
// gateway needs are made before the process replaces itself.
Status selfExecGateway(const Words& args, int port) {
  if (auto k = vxve1::Seal(""); !k) return Fail(k.error());
  Warnings warnings;
  auto t = gateway::ResolveToken(&warnings);
  PrintWarnings(warnings);
  if (!t) return Fail(t.error());
  return sandbox::SelfExecGateway(args, port);
}

// The project API behind the gateway's front door, with the machine token it checks.
httpd::Handler vaultProjectAPI() {
  auto p = paths();  // resolves the home paths, tightens them and reaps expired sessions
  Warnings warnings;
  auto token = gateway::ResolveToken(&warnings);
  PrintWarnings(warnings);
  if (!p || !token) {
    std::string msg = "token: " + (!token ? token.error().message() : p.error().message());
    return [msg](httpd::Request&, httpd::ResponseWriter& w) { httpd::WriteError(w, 500, msg); };
  }
  return vault::newOnDemandMux(*p, *token, [](const std::string& line) { Fprintf(stderr, "%s\n", line); });
}

// Serve blocks SIGINT and SIGTERM in every thread; one thread waits for them, lets the audit
// queue drain, then lets the signal end the process as it would have (run files stay).
void drainOnSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return;
    gateway::DrainAudit();
    std::fflush(stdout);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }).detach();
}

void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string prefix8(const std::string& token) { return token.substr(0, 8); }

// Whether process pid is a gateway: this program, run with "gateway serve".
bool isGateway(pid_t pid) {
  auto argv = platform::ProcessCommandLine(pid);
  auto exe = platform::ProcessExecutablePath(pid);
  auto self = platform::ProcessExecutablePath(::getpid());
  if (!argv || !exe || !self) return false;
  auto base = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
  if (base(*exe) != base(*self)) return false;
  for (size_t i = 0; i + 1 < argv->size(); ++i)
    if ((*argv)[i] == "gateway" && (*argv)[i + 1] == "serve") return true;
  return false;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

Status gatewayServe(const Words& words) {
  std::string port_word, upstream, ca_file;
  bool have_port = false;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--port")
      port_word = words[++i], have_port = true;
    else if (words[i] == "--upstream")
      upstream = words[++i];
    else if (words[i] == "--ca-file")
      ca_file = words[++i];
  }
  int port = kDefaultPort;
  if (have_port) {
    auto v = decimal(port_word);
    if (!v || *v < 1 || *v > 65535) return Fail(Sprintf("gateway: --port 非法: %q（应为 1..65535）", port_word));
    port = static_cast<int>(*v);
  }
  const bool sandboxed = settings::IsOn(settings::kGatewaySandboxed);
  if (!(settings::Value(settings::kGatewaySandbox) == "0") && !sandboxed) {
    Words args = {"gateway", "serve"};
    args.insert(args.end(), words.begin(), words.end());
    auto s = selfExecGateway(args, port);
    if (!s)
      return Fail(
          Errorf("gateway: 无法套沙箱，拒绝无防护启动（应急可设 %s=0）: %w", "VARNOX_GATEWAY_SANDBOX", s.error()));
    return Fail("gateway: 沙箱 exec 返回（不应发生）");
  }

  drainOnSignals();
  raiseOpenFileLimit();
  gateway::Config cfg;
  cfg.Listen = Sprintf("127.0.0.1:%d", port);
  cfg.Upstream = upstream;
  cfg.RootCAFile = ca_file;
  cfg.Project = vaultProjectAPI();
  Warnings warnings;
  cfg.WarnTo = &warnings;
  auto gw = gateway::Server::New(std::move(cfg));
  PrintWarnings(warnings);
  if (!gw) return Fail(gw.error());

  writeRunFile(pidFile(), std::to_string(::getpid()));
  writeRunFile(sandboxFile(), Sprintf("sandboxed=%s\npid=%d\nport=%d\n", sandboxed ? "on" : "off", ::getpid(), port));
  Fprintf(stdout, "gateway listening %s (loopback only) token=%s…  [单网关] /session /file /settle + 模型出口\n",
          Sprintf("127.0.0.1:%d", port), prefix8((*gw)->token()));
  std::fflush(stdout);
  auto st = (*gw)->ListenAndServe();
  gateway::DrainAudit();
  ::unlink(pidFile().c_str());
  ::unlink(sandboxFile().c_str());
  return st;
}

Status gatewayStatus(const Words&) {
  Warnings warnings;
  gateway::Config cfg;
  cfg.WarnTo = &warnings;
  auto gw = gateway::Server::New(std::move(cfg));
  PrintWarnings(warnings);
  if (!gw) return Fail(gw.error());
  Fprintf(stdout, "require_auth=true token=%s…\n", prefix8((*gw)->token()));
  return Ok();
}

Status gatewayToken(const Words&) {
  if (!grant::parentIsSignedApp())
    return Fail(Error("gateway token: 仅 App 可取（父进程须为签名 Varnox，禁止脚本/终端套取）", grant::ErrNotApp));
  Warnings warnings;
  auto t = gateway::ResolveToken(&warnings);
  PrintWarnings(warnings);
  if (!t) return Fail(t.error());
  Fprintf(stdout, "%s\n", *t);
  return Ok();
}

Status gatewayTest(const Words&) {
  gateway::Config cfg;
  cfg.Token = kSelfTestToken;
  auto gw = gateway::Server::New(std::move(cfg));
  if (!gw) return Fail(gw.error());
  auto h = (*gw)->Handler();
  auto send = [&](const std::string& host, bool bearer) -> Result<int> {
    httpd::Headers hd;
    if (bearer) hd.Set("Authorization", std::string("Bearer ") + kSelfTestToken);
    auto req = httpd::MakeRequest("POST", "/up/x", host, std::move(hd), R"({"ping":1})");
    if (!req) return Fail(req.error());
    httpd::Recorder rec;
    h(*req, rec);
    return rec.status;
  };
  auto first = send("127.0.0.1", false);
  if (!first) return Fail(first.error());
  if (*first != 401) {
    gateway::DrainAudit();
    return Fail(Sprintf("gateway test: 无鉴权应 401，得 %d", *first));
  }
  auto second = send("127.0.0.1:9999", true);
  gateway::DrainAudit();
  if (!second) return Fail(second.error());
  if (*second != 200) return Fail(Sprintf("gateway test: 带鉴权应 200，得 %d", *second));
  Fprintf(stdout, "gateway test OK\nauth=401-when-missing auth=200-when-bearer mask=on\n");
  return Ok();
}

Status gatewayStop(const Words& words) {
  struct DropSandboxFile {
    ~DropSandboxFile() { ::unlink(sandboxFile().c_str()); }
  } drop;
  long port = 0;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "--port") port = decimal(words[i + 1]).value_or(0);

  auto data = [] {
    FILE* f = std::fopen(pidFile().c_str(), "rb");
    std::string s;
    if (!f) return s;
    char buf[64];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    return std::string(buf, n);
  }();
  if (auto pid = decimal(TrimSpace(data)); pid && *pid > 0) {
    pid_t p = static_cast<pid_t>(*pid);
    // Only a gateway is signalled; a dead one is done already, a live stranger is left alone.
    bool gw = isGateway(p);
    if (gw || !alive(p)) {
      if (gw) ::kill(p, SIGINT);
      ::unlink(pidFile().c_str());
      Fprintf(stdout, "gateway stopped pid %d port %d\n", *pid, port);
      return Ok();
    }
    ::unlink(pidFile().c_str());
  }
  if (port > 0) {
    auto r = platform::Run(
        {.argv = {platform::ToolPath(platform::Tool::Lsof), "-ti", Sprintf("tcp:%d", port), "-sTCP:LISTEN"},
         .timeout = std::chrono::seconds(10)});
    if (r && r->exit_code == 0) {
      std::string_view out = r->out;
      while (!out.empty()) {
        out = TrimSpace(out);
        size_t end = out.find_first_of(" \t\r\n");
        std::string_view field = out.substr(0, end);
        out = end == std::string_view::npos ? std::string_view() : out.substr(end);
        auto pid = decimal(field);
        if (!pid) continue;
        if (!isGateway(static_cast<pid_t>(*pid))) continue;
        ::kill(static_cast<pid_t>(*pid), SIGINT);
        Fprintf(stdout, "gateway stopped pid %d port %d\n", *pid, port);
        return Ok();
      }
    }
  }
  return Fail("gateway stop: 未找到监听进程");
}

}  // namespace varnox::cli
