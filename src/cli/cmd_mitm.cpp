// `mitm serve`: the intercepting HTTPS proxy on loopback in front of the gateway, with the
// machine token; writes the trust bundle clients need, prints how to use it, then serves
// until SIGINT/SIGTERM or launches one desktop app under it (gui_launch.cpp) and ends with it.
#include <algorithm>
#include <cstdio>

#include "agentconf/agentconf.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "cli/gui_launch.h"
#include "cli/mitm_flags.h"
#include "cli/stop_signals.h"
#include "gateway/families.h"
#include "gateway/token.h"
#include "platform/tools.h"
#include "proxy/server.h"
#include "vxault/vxault.h"

namespace varnox::cli {
namespace {

void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status cmdMitmServe(const Words& words) {
  auto f = parseMitmFlags(words);
  if (!f) return Fail(f.error());

  auto token = gateway::LoadToken();
  if (!token) return Fail(Errorf("mitm: 读网关 token 失败（先跑 varnox gateway serve）: %w", token.error()));

  std::vector<std::string> hosts;
  for (const auto& [h, family] : gateway::KnownVendorHosts()) hosts.push_back(h);
  std::sort(hosts.begin(), hosts.end());
  if (!f->agent.empty()) {
    if (auto a = agentconf::FindAdapter(f->agent); a && !a->VendorHosts.empty()) {
      hosts.insert(hosts.end(), a->VendorHosts.begin(), a->VendorHosts.end());
      std::string joined;
      for (const auto& h : a->VendorHosts) joined += (joined.empty() ? "" : " ") + h;
      out(Sprintf("厂商主机放行（%s）：%s\n", a->Name, joined));
    }
  }

  const std::string root = vxault::Root();
  proxy::Config cfg;
  cfg.Listen = Sprintf("127.0.0.1:%d", f->port);
  cfg.GatewayURL = f->gateway;
  cfg.Token = *token;
  cfg.Hosts = hosts;
  cfg.AuditPath = filepath::Join({root, "audit", "proxy.jsonl"});
  cfg.DenyTunnel = !f->allowTunnel;
  cfg.VendorBase = f->vendorBase;
  cfg.RootCAFile = f->caFile;

  // Every thread the proxy starts inherits the block, so the signals come only to us.
  BlockStopSignals();
  auto srv = proxy::New(cfg);
  if (!srv) return Fail(srv.error());
  if (auto s = (*srv)->Start(); !s) return Fail(Errorf("mitm: 监听失败: %w", s.error()));
  struct CloseOnExit {
    proxy::Server& s;
    ~CloseOnExit() { (void)s.Close(); }
  } closer{**srv};

  std::string bundle = f->caOut.empty() ? filepath::Join({root, "gateway", "mitm-ca.pem"}) : f->caOut;
  if (auto s = fsutil::MkdirAll(filepath::Dir(bundle), 0700); !s)
    return Fail(Errorf("mitm: 建 CA 目录失败: %w", s.error()));
  if (auto s = (*srv)->ca().WriteTrustBundle(bundle, platform::SystemCertBundlePath()); !s)
    return Fail(Errorf("mitm: 写 CA 信任包失败: %w", s.error()));

  out(Sprintf("mitm proxy listening http://127.0.0.1:%d → 网关 %s\n", f->port, f->gateway));
  out(Sprintf("ca=%s\n", bundle));
  out(Sprintf("用法：HTTPS_PROXY=http://127.0.0.1:%d SSL_CERT_FILE=%s <客户端>\n", f->port, bundle));
  out(Sprintf("GUI 应用：加 --proxy-server=127.0.0.1:%d\n", f->port));
  out(f->allowTunnel ? "旁路：允许（原样隧道到名单外的域名）\n"
                     : "旁路：已拒绝（不在接管名单里的域名一律 403，不转发；要 passthrough 加 --allow-tunnel）\n");

  if (!f->launch.empty()) {
    launchOptions o;
    o.Agent = f->agent;
    o.Home = f->home;
    o.Launch = f->launch;
    o.LaunchArgs = f->launchArgs;
    o.ProxyPort = f->port;
    o.CAPath = bundle;
    proxy::Server* s = srv->get();
    o.LeafSPKIs = [s] { return s->LeafSPKIs(); };
    o.GatewayPort = mitmGatewayPort(f->gateway);
    o.Sandbox = f->sandbox;
    o.GUIKeychain = f->guiKeychain;
    o.GUIPasteboard = f->guiPasteboard;
    o.GUIRoots = f->guiRoots;
    o.WorkDir = f->workdir;
    o.AcceptScreenRecording = f->acceptScreenRecording;
    o.KeepInnerSandbox = f->keepInnerSandbox;
    return launchGUI(std::move(o));
  }
  TakeStopSignal();
  out("mitm proxy stopped\n");
  return Ok();
}

Status cmdMitm(const Words& words) {
  if (words.empty() || words[0] != "serve") return Fail(kMitmUsage);
  return cmdMitmServe(Words(words.begin() + 1, words.end()));
}

}  // namespace varnox::cli
