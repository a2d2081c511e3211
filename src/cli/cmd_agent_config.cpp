// `agent-config list|apply|revert|status`: points one coding agent's own configuration at the
// local gateway (with a one-time sealed backup), restores it, and reports the takeover state.
// The agent is given a token scoped to it, never the machine token.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "agentconf/agentconf.h"
#include "agentconf/manager.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "gateway/token.h"
#include "vxault/vxault.h"

namespace varnox::cli {
namespace {

using agentconf::Adapter;
using agentconf::Manager;

constexpr std::string_view kUsage = "usage: varnox agent-config list|apply|revert|status";

struct AgentConfigFlags {
  std::string agent;
  int port = 9999;
  std::string baseURL;
  std::string model;
  bool json = false;
};

Result<std::pair<Manager, std::string>> newAgentConfManager() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return Fail(Errorf("agent-config: 取家目录失败: %w", Error("$HOME is not defined")));
  std::string home = h;
  std::string root = vxault::Root();
  Manager m;
  m.Home = home;
  m.BackupRoot = filepath::Join({root, "backups", "agentconf"});
  m.AuditPath = filepath::Join({root, "audit", "control.jsonl"});
  return std::pair{std::move(m), home};
}

// A decimal port 1..65535 (an optional sign, as the standard integer reader allows).
bool parsePort(std::string_view w, int* port) {
  std::string_view digits = w;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  long long v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec != std::errc() || neg || v < 1 || v > 65535) return false;
  *port = int(v);
  return true;
}

Result<AgentConfigFlags> parseAgentConfigFlags(const Words& words) {
  AgentConfigFlags f;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool last = i + 1 >= words.size();
    if (w == "--agent" || w == "-a") {
      if (last) return Fail("agent-config: --agent 缺参数");
      f.agent = words[++i];
    } else if (w == "--port") {
      if (last) return Fail("agent-config: --port 缺参数");
      const std::string& v = words[++i];
      if (!parsePort(v, &f.port)) return Fail(Sprintf("agent-config: --port 非法: %q", v));
    } else if (w == "--base-url") {
      if (last) return Fail("agent-config: --base-url 缺参数");
      f.baseURL = words[++i];
    } else if (w == "--model") {
      if (last) return Fail("agent-config: --model 缺参数");
      f.model = words[++i];
    } else if (w == "--json") {
      f.json = true;
    }
  }
  return f;
}

// The first line of standard input when it is a pipe or a file (not a terminal or another
// character device), trimmed; none when that is empty.
std::optional<std::string> readTokenFromStdin() {
  struct stat st;
  if (fstat(0, &st) != 0 || S_ISCHR(st.st_mode)) return std::nullopt;
  std::string line;
  char c;
  for (;;) {
    ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line += c;
    if (c == '\n') break;
  }
  std::string tok(TrimSpace(line));
  if (tok.empty()) return std::nullopt;
  return tok;
}

// A token piped in is written as given; otherwise the agent gets a token scoped to
// "agent-config/<id>": good on the gateway's model paths, for no project (no project name
// holds "/"), the same on every apply, and revoked with the machine token.
Result<std::string> agentConfigToken(const Adapter& a) {
  if (auto piped = readTokenFromStdin()) return *piped;
  Warnings warnings;
  auto machine = gateway::ResolveToken(&warnings);
  PrintWarnings(warnings);
  if (!machine) return Fail(Errorf("agent-config: 取网关 token 失败: %w", machine.error()));
  std::string scoped = gateway::MakeScopedToken(*machine, "agent-config/" + a.ID);
  if (scoped.empty())
    return Fail(Errorf("agent-config: 取网关 token 失败: %w", Error("gateway: 无法生成 scoped token")));
  return scoped;
}

Result<Adapter> findAgent(const std::string& id, bool withHint) {
  if (auto a = agentconf::FindAdapter(id)) return *a;
  if (withHint) return Fail(Sprintf("agent-config: 未知 Agent %q（varnox agent-config list 看清单）", id));
  return Fail(Sprintf("agent-config: 未知 Agent %q", id));
}

void printJson(const Json& v) {
  std::string s = WriteJson(v) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
}

Json agentConfigEntry(const Adapter& a, const std::string& home, const Manager& m) {
  Json e = Json::object();
  e["id"] = a.ID;
  e["name"] = a.Name;
  e["kind"] = a.Kind;
  if (std::string p = a.ConfigPath(home); !p.empty()) e["path"] = p;
  if (!a.CLI.empty()) e["cli"] = a.CLI;
  if (!a.AppKeys.empty()) e["app_keys"] = a.AppKeys;
  e["note"] = a.Note;
  e["supports_config"] = a.SupportsConfig();
  if (a.NeedsLoopbackListen) e["needs_loopback_listen"] = true;
  if (!a.CustomModelID.empty()) e["custom_model_id"] = a.CustomModelID;
  if (a.L3Available) e["l3_available"] = true;
  if (!a.Stack.empty()) e["stack"] = a.Stack;
  if (a.BundledCLI) {
    Json b = Json::object();
    b["app_name"] = a.BundledCLI->AppName;
    b["rel_path"] = a.BundledCLI->RelPath;
    b["needs_node"] = a.BundledCLI->NeedsNode;
    if (!a.BundledCLI->Args.empty()) b["args"] = a.BundledCLI->Args;
    e["bundled_cli"] = std::move(b);
  }
  if (auto st = m.Status(a)) {
    if (st->Managed) e["managed"] = true;
    if (st->Backup) e["backup_exists"] = true;
    if (st->Absent) e["config_absent"] = true;
  }
  return e;
}

Status list(const AgentConfigFlags& f, const Manager& m, const std::string& home) {
  auto adapters = agentconf::Registry();
  if (f.json) {
    Json rows = Json::array();
    for (const auto& a : adapters) rows.push_back(agentConfigEntry(a, home, m));
    printJson(rows);
    return Ok();
  }
  Fprintf(stdout, "%-11s %-6s %-32s %s\n", "ID", "KIND", "配置文件", "说明");
  for (const auto& a : adapters) {
    std::string path = a.ConfigPath(home);
    if (path.empty())
      path = "-";
    else if (std::string h = filepath::Clean(home); path.starts_with(h + "/"))
      path = "~" + path.substr(h.size());
    std::string mark;
    if (auto st = m.Status(a)) {
      if (st->Managed)
        mark = " [已接管]";
      else if (st->Backup)
        mark = " [可还原]";
    }
    Fprintf(stdout, "%-11s %-6s %-32s %s%s\n", a.ID, a.Kind, path, a.Note, mark);
  }
  return Ok();
}

Status apply(const AgentConfigFlags& f, const Manager& m) {
  if (f.agent.empty()) return Fail("agent-config: apply 需要 --agent <id>");
  auto a = findAgent(f.agent, true);
  if (!a) return Fail(a.error());
  std::string base = f.baseURL.empty() ? Sprintf("http://127.0.0.1:%d", f.port) : f.baseURL;
  auto token = agentConfigToken(*a);
  if (!token) return Fail(token.error());
  auto r = m.Apply(base, *token, f.model, *a);
  if (!r) return Fail(r.error());
  Fprintf(stdout, "%s\n", r->Message);
  if (!r->Backup.empty())
    Fprintf(stdout, "备份：%s（varnox agent-config revert --agent %s 可还原）\n", r->Backup, a->ID);
  return Ok();
}

Status revert(const AgentConfigFlags& f, const Manager& m) {
  if (f.agent.empty()) return Fail("agent-config: revert 需要 --agent <id>");
  auto a = findAgent(f.agent, false);
  if (!a) return Fail(a.error());
  auto r = m.Revert(*a);
  if (!r) return Fail(r.error());
  Fprintf(stdout, "%s\n", r->Message);
  return Ok();
}

Status status(const AgentConfigFlags& f, const Manager& m) {
  if (f.agent.empty()) return Fail("agent-config: status 需要 --agent <id>");
  auto a = findAgent(f.agent, false);
  if (!a) return Fail(a.error());
  auto st = m.Status(*a);
  if (!st) return Fail(st.error());
  if (f.json) {
    printJson(st->ToJson());
    return Ok();
  }
  Fprintf(stdout, "%s（%s）\n", a->Name, a->Kind);
  Fprintf(stdout, "配置文件：%s\n", st->Path);
  Fprintf(stdout, "已接管：%v\n", st->Managed);
  Fprintf(stdout, "有备份：%v\n", st->Backup);
  return Ok();
}

}  // namespace

Status cmdAgentConfig(const Words& words) {
  if (words.empty()) return Fail(std::string(kUsage));
  auto mh = newAgentConfManager();
  if (!mh) return Fail(mh.error());
  const auto& [m, home] = *mh;
  const std::string& sub = words[0];
  if (sub != "list" && sub != "apply" && sub != "revert" && sub != "status") return Fail(std::string(kUsage));
  auto flags = parseAgentConfigFlags(Words(words.begin() + 1, words.end()));
  if (!flags) return Fail(flags.error());
  if (sub == "list") return list(*flags, m, home);
  if (sub == "apply") return apply(*flags, m);
  if (sub == "revert") return revert(*flags, m);
  return status(*flags, m);
}

}  // namespace varnox::cli
