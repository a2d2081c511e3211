// `sandbox profile|run|doctor`: look at, exercise and test the agent sandbox without a
// project: the profile a set of options produces, any command run inside it, the self-test.
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "sandbox/doctor.h"
#include "sandbox/profile.h"
#include "sandbox/run.h"
#include "vault/home/vault_audit.h"

namespace varnox::cli {
namespace {

constexpr char kSandboxUsage[] =
    "usage: varnox sandbox profile|run|doctor [--gui [--gui-keychain] [--gui-pasteboard] [--gui-root DIR] "
    "[--agent-home DIR] [--bundle-id ID] [--proxy-port N]]";

struct SandboxWords {
  sandbox::SandboxOptions opts;
  bool accept_network = false;
  bool has_separator = false;
  Words command;
};

SandboxWords ParseSandboxWords(const Words& words) {
  SandboxWords w;
  w.opts.Mode = "workspace-write";
  w.opts.Network = "none";
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& a = words[i];
    const bool has_value = i + 1 < words.size();
    if (a == "--") {
      w.has_separator = true;
      w.command.assign(words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (a == "--i-accept-full-sandbox") {
      w.opts.AcceptFull = true;
    } else if (a == "--i-accept-network") {
      w.accept_network = true;
    } else if (a == "--gui") {
      w.opts.GUI = true;
    } else if (a == "--gui-keychain") {
      w.opts.GUIKeychain = true;
    } else if (a == "--gui-pasteboard") {
      w.opts.GUIPasteboard = true;
    } else if (!has_value) {
      continue;  // a flag that wants a value and is last is ignored, as are unknown words
    } else if (a == "--dir") {
      w.opts.WorkDir = words[++i];
    } else if (a == "--mode") {
      w.opts.Mode = words[++i];
    } else if (a == "--network") {
      w.opts.Network = words[++i];
    } else if (a == "--module") {
      w.opts.Modules.push_back(words[++i]);
    } else if (a == "--gui-root") {
      w.opts.GUIRoots.push_back(words[++i]);
    } else if (a == "--agent-home") {
      w.opts.AgentHome = words[++i];
    } else if (a == "--bundle-id") {
      w.opts.BundleID = words[++i];
    } else if (a == "--proxy-port") {
      const std::string& v = words[++i];
      int n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc() && end == v.data() + v.size()) w.opts.ProxyPort = n;
    }
  }
  return w;
}

Status SandboxRun(const SandboxWords& w) {
  if (!w.has_separator || w.command.empty()) return Fail("sandbox run 需要 -- <cmd>");
  auto p = paths();
  if (!p) return Fail(p.error());
  Json fields = Json::object();
  fields["mode"] = w.opts.Mode;
  fields["network"] = w.opts.Network;
  fields["network_accepted"] = w.accept_network;
  (void)vault::Audit(*p, "sandbox-run", std::move(fields));
  auto status = sandbox::Run(w.command, w.opts);
  if (!status) return Fail(status.error());
  if (*status != 0) {
    std::fflush(nullptr);
    std::_Exit(*status & 0xff);  // a signal's -1 leaves as 255
  }
  return Ok();
}

}  // namespace

Status cmdSandbox(const Words& words) {
  if (words.empty()) return Fail(kSandboxUsage);
  SandboxWords w = ParseSandboxWords(words);
  if (w.opts.WorkDir.empty()) return Fail("sandbox: 需要 --dir");
  if ((w.opts.Network == "loopback" || w.opts.Network == "all") && !w.accept_network)
    return Fail(Sprintf("sandbox: network=%s 会绕过网关唯一出口，必须显式加 --i-accept-network", w.opts.Network));
  const std::string& sub = words[0];
  if (sub == "profile") {
    auto text = sandbox::Profile(w.opts);
    if (!text) return Fail(text.error());
    std::fwrite(text->data(), 1, text->size(), stdout);
    return Ok();
  }
  if (sub == "doctor") {
    auto report = sandbox::Doctor(w.opts);
    for (const auto& r : report.results)
      Fprintf(stdout, "%s  %-22s expect=%s actual=%s %s\n", r.OK ? "OK" : "FAIL", r.Probe, r.Expect, r.Actual,
              r.Detail);
    if (!report.ok) return Fail(sandbox::ErrDoctorFailed);
    return Ok();
  }
  if (sub == "run") return SandboxRun(w);
  return Fail(Sprintf("sandbox: 未知子命令 %s", sub));
}

}  // namespace varnox::cli
