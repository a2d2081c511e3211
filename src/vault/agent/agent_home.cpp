#include "vault/agent/agent_home.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "agentconf/agentconf.h"
#include "atomicfile/atomicfile.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "vault/home/osfs_internal.h"

namespace varnox::vault {

std::map<std::string, std::string> agentHomeEnvVars(const std::string& agentID, const std::string& home) {
  auto j = [&](const char* rel) { return filepath::Join({home, rel}); };
  if (agentID == "pi") return {{"PI_CODING_AGENT_DIR", j(".pi/agent")}};
  if (agentID == "kimi") return {{"KIMI_CODE_HOME", j(".kimi-code")}};
  if (agentID == "tuvo")
    return {{"XDG_CONFIG_HOME", j(".config")}, {"XDG_DATA_HOME", j(".local/share")}, {"XDG_CACHE_HOME", j(".cache")}};
  if (agentID == "codex") return {{"CODEX_HOME", j(".codex")}};
  if (agentID == "zcode")
    return {{"ZCODE_BUILTIN_PROVIDER_CONFIG_FILE",
             "/Applications/ZCode.app/Contents/Resources/config/provider/zcode-builtin.json"},
            {"ZCODE_HOME", j(".zcode")}};
  if (agentID == "claude") return {{"CLAUDE_CONFIG_DIR", j(".claude")}};
  if (agentID == "workbuddy")
    return {
        {"CODEBUDDY_FORCE_LITE_WB_BUNDLE", "1"}, {"CODEBUDDY_REMOTE_CONFIG_DISABLED", "1"}, {"DISABLE_GALILEO", "1"}};
  return {};
}

namespace {

Status fillByProxy(const agentconf::Adapter& a, const std::string& realHome, const std::string& home) {
  if (a.RelPath.empty() && a.AuxFiles.empty())
    return Fail(
        Sprintf("agent: %s 的配置目录还没摸清（%s），给不了私有 HOME：L3 接管要把它的凭据搬进私有 HOME，搬不了就不给 "
                "—— 空 HOME "
                "里的 Agent 连自己的凭据都找不到，接管是假的",
                a.Name, a.Kind));
  if (auto copied = agentconf::CopyManagedFiles(realHome, home, a); !copied)
    return Fail(Errorf("agent: 复制 Agent 配置到私有 HOME 失败: %w", copied.error()));
  return Ok();
}

Status fillByConfig(const agentconf::Adapter& a, const std::string& realHome, const std::string& home,
                    const std::string& gatewayURL, const std::string& token, const AgentRunOptions& opts) {
  if (gatewayURL.empty() || token.empty())
    return Fail(
        Sprintf("agent: %s 走配置接管需要网关地址与令牌（当前 network=%s）：没有它们就等于放 Agent 直连厂商，拒绝",
                a.Name, opts.Network.empty() ? "gateway" : opts.Network));
  const auto files = agentconf::managedFiles(a);
  if (files.empty())
    return Fail(Sprintf("agent: %s 没有文件级端点（%s），给不了私有 HOME（会连它的配置一起搬没）", a.Name, a.Kind));
  std::string model(TrimSpace(opts.AgentModel));
  if (model.empty()) model = agentconf::ModelFromConfig(realHome, a);
  const agentconf::Target target{.BaseURL = gatewayURL, .Token = token, .Model = model};
  for (const auto& f : files) {
    const std::string path = filepath::Join({home, f.RelPath});
    if (auto made = fsutil::MkdirAll(filepath::Dir(path), 0700); !made)
      return Fail(Errorf("agent: 建私有 HOME 配置目录失败: %w", made.error()));
    auto bytes = f.Write(std::nullopt, target);
    if (!bytes) return Fail(Errorf("agent: 生成 %s 接管配置失败: %w", a.Name, bytes.error()));
    if (auto w = atomicfile::WriteFile(path, *bytes, 0600); !w)
      return Fail(Errorf("agent: 写私有 HOME 配置失败: %w", w.error()));
  }
  return Ok();
}

}  // namespace

Result<AgentHome> prepareAgentHome(const std::string& root, const std::string& realHome, const std::string& gatewayURL,
                                   const std::string& token, const AgentRunOptions& opts) {
  auto a = agentconf::FindAdapter(opts.AgentID);
  if (!a) return Fail(Sprintf("agent: 未知 Agent %q（varnox agent-config list 看清单）", opts.AgentID));

  const std::string parent = filepath::Join({root, "run", "agent-home"});
  if (auto made = fsutil::MkdirAll(parent, 0700); !made)
    return Fail(Errorf("agent: 建私有 HOME 目录失败: %w", made.error()));
  std::string tmpl = filepath::Join({parent, "home-XXXXXX"});
  if (!::mkdtemp(tmpl.data()))
    return Fail(Errorf("agent: 建私有 HOME 失败: %w", fsutil::PathError("mkdir", tmpl, errno)));
  (void)::chmod(tmpl.c_str(), 0700);

  AgentHome h;
  h.Path = tmpl;
  h.Cleanup = [path = tmpl] { osfs::RemoveAll(path); };
  h.Env["HOME"] = h.Path;
  for (auto& [k, v] : agentHomeEnvVars(a->ID, h.Path)) h.Env[k] = v;

  auto filled =
      opts.MITM ? fillByProxy(*a, realHome, h.Path) : fillByConfig(*a, realHome, h.Path, gatewayURL, token, opts);
  if (!filled) {
    h.Cleanup();
    return Fail(filled.error());
  }
  return h;
}

}  // namespace varnox::vault
