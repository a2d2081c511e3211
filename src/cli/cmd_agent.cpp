// `agent <project> [flags] -- <cmd…>`: runs a coding agent sandboxed on a work session (a
// live one, or one opened after a grant code), prints the self-test lines and the settle
// summary, sweeps the project's mount points and ends with the agent's exit status.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "cli/entry.h"
#include "vault/agent/run_agent.h"
#include "vault/work/work.h"

namespace varnox::cli {
namespace {

// A value printed as Go's %v prints the decoded JSON: maps as "map[k:v …]" in key order,
// lists as "[a b]", texts bare.
std::string goValue(const Json& v) {
  if (v.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    std::string out = "map[";
    bool first = true;
    for (auto& [k, e] : sorted) {
      if (!first) out += " ";
      first = false;
      out += k + ":" + goValue(*e);
    }
    return out + "]";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + goValue(v[i]);
    return out + "]";
  }
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

Result<int> portValue(const std::string& flag, const std::string& w) {
  int n = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
  if (w.empty() || ec != std::errc() || p != w.data() + w.size() || n < 1 || n > 65535)
    return Fail(Sprintf("agent: %s 非法: %q（应为 1..65535）", flag, w));
  return n;
}

}  // namespace

Status cmdAgent(const Words& words) {
  if (words.empty()) return Fail("usage: varnox agent <project> [flags] -- <cmd…>");
  vault::AgentRunOptions opts;
  opts.Project = words[0];
  std::string code;
  bool accept = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      opts.Argv.assign(words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    bool hasNext = i + 1 < words.size();
    if (w == "--full" || w == "--allow-sensitive")
      opts.AllowSecret = true;
    else if (w == "--no-settle")
      opts.NoSettle = true;
    else if (w == "--i-accept-network")
      accept = true;
    else if (w == "--mitm")
      opts.MITM = true;
    else if (!hasNext)
      continue;
    else if (w == "--mode")
      opts.Mode = words[++i];
    else if (w == "--network")
      opts.Network = words[++i];
    else if (w == "--ttl") {
      const std::string& v = words[++i];
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      opts.TTL = (ec == std::errc() && p == v.data() + v.size()) ? n : 0;
    } else if (w == "--module")
      opts.Modules.push_back(words[++i]);
    else if (w == "--proxy-port") {
      auto n = portValue("--proxy-port", words[++i]);
      if (!n) return Fail(n.error());
      opts.ProxyPort = *n;
    } else if (w == "--gateway-port") {
      auto n = portValue("--gateway-port", words[++i]);
      if (!n) return Fail(n.error());
      opts.GatewayPort = *n;
    } else if (w == "--code")
      code = words[++i];
    else if (w == "--agent")
      opts.AgentID = words[++i];
    else if (w == "--agent-model")
      opts.AgentModel = words[++i];
  }
  const std::string network = opts.Network.empty() ? "gateway" : opts.Network;
  if (network == "loopback" || network == "all") {
    if (!accept) return Fail(Sprintf("agent: network=%s 会绕过网关唯一出口，必须显式加 --i-accept-network", network));
    opts.NetworkAccepted = true;
  }
  auto p = paths();
  if (!p) return Fail(p.error());
  if (!vault::liveSession(*p, opts.Project)) {
    if (auto st = vault::SpendWorkCode(*p, opts.Project, code.empty() ? std::nullopt : std::optional(code)); !st)
      return Fail(Is(st.error(), vault::ErrNoWorkCode) ? Error(vault::kAgentNoCodeText) : st.error());
    opts.MayOpenSession = true;
  } else {
    // A live session: the run may reuse it, but opening one when it has expired meanwhile
    // needs a grant that was not given.
    opts.MayOpenSession = vault::RequireWorkCode(std::nullopt).has_value();
  }
  opts.OnWarning = [](const std::string& line) { Fprintf(stderr, "%s\n", line); };
  std::optional<vault::AgentResult> res;
  std::string startFailure;
  auto st = vault::RunAgent(*p, opts, res, &startFailure);
  if (!res) {
    if (!st) return Fail(st.error());
    return Ok();
  }
  for (const auto& d : res->Doctor) Fprintf(stderr, "%s doctor %s\n", d.OK ? "OK" : "FAIL", d.Probe);
  if (!startFailure.empty()) Fprintf(stderr, "[agent] 警告：命令未能启动: %s\n", startFailure);
  if (res->Settled) {
    Fprintf(stdout, "agent settled exit=%d summary=%s\n", res->ExitCode, goValue(res->Summary));
    if (auto sw = vault::SweepAfterSettle(*p, opts.Project); sw && !sw->Moved.empty())
      Fprintf(stdout, "挂载点清扫: %d 份副本已回收 → %s\n", static_cast<int>(sw->Moved.size()), sw->Batch);
  }
  if (res->ExitCode != 0) {
    // Unsettled plaintext is never silent: a run error is shown before the agent's status.
    if (!st) {
      Fprintf(stderr, "error: %s\n", userError(st.error()));
      Fprintf(stderr, "下一步: %s\n", nextSteps(st.error()));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(((res->ExitCode % 256) + 256) % 256);
  }
  if (!st) return Fail(st.error());
  return Ok();
}

}  // namespace varnox::cli
