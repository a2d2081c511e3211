// The ten adapters, and what is read from or copied out of an agent's home.
#include <cerrno>

#include "agentconf/agentconf.h"
#include "agentconf/json_edit.h"
#include "agentconf/toml_edit.h"
#include "agentconf/writers.h"
#include "atomicfile/atomicfile.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"

namespace varnox::agentconf {

std::string FileSpec::AuxPath(const std::string& home) const { return filepath::Join({home, RelPath}); }

std::string Adapter::ConfigPath(const std::string& home) const {
  if (RelPath.empty()) return "";
  return filepath::Join({home, RelPath});
}

bool Adapter::SupportsConfig() const { return Kind == "toml" || Kind == "yaml" || Kind == "json" || Kind == "jsonc"; }

std::vector<ManagedFile> managedFiles(const Adapter& a) {
  std::vector<ManagedFile> out;
  if (!a.RelPath.empty() && a.Write) out.push_back({a.RelPath, a.Write});
  for (const auto& f : a.AuxFiles)
    if (f.Write) out.push_back({f.RelPath, f.Write});
  return out;
}

std::vector<Adapter> Registry() {
  std::vector<Adapter> r(10);
  Adapter& codex = r[0];
  codex.ID = "codex";
  codex.Name = "Codex CLI / Codex++";
  codex.Kind = "toml";
  codex.RelPath = ".codex/config.toml";
  codex.CLI = "codex";
  codex.AppKeys = {"codex"};
  codex.Note =
      "改 model_provider + [model_providers.varnox]（base_url / wire_api=responses / experimental_bearer_token）";
  codex.Write = writeCodex;

  Adapter& kimi = r[1];
  kimi.ID = "kimi";
  kimi.Name = "Kimi CLI / Kimi.app";
  kimi.Kind = "toml";
  kimi.RelPath = ".kimi-code/config.toml";
  kimi.CLI = "kimi";
  kimi.AppKeys = {"kimi"};
  kimi.Note = "改 [providers.varnox]（type=openai）+ [models.\"varnox/<model>\"] + default_provider / default_model";
  kimi.Write = writeKimi;

  Adapter& minimax = r[2];
  minimax.ID = "minimax";
  minimax.Name = "MiniMax Code";
  minimax.Kind = "yaml";
  minimax.VendorHosts = {"agent-stream.minimaxi.com", "filecdn.minimaxi.com"};
  minimax.L3Available = true;
  minimax.Stack = "chromium";
  minimax.RelPath = ".minimax/config.yaml";
  minimax.CLI = "minimax";
  minimax.AppKeys = {"minimax"};
  minimax.Note =
      "写 custom_provider.varnox（App 的用户 provider 命名空间）+ 把 defaultModel 指过去 —— 不碰托管段 "
      "provider.minimax（官方模型配置会写回托管段，改那儿会被覆盖 → 假接管）；不读 OPENAI_BASE_URL，只能改配置。"
      "L3 亦可（--proxy-server + 叶子 SPKI，渲染层走 Chromium 栈不认代理环境变量）";
  minimax.Write = writeMiniMax;

  Adapter& claude = r[3];
  claude.ID = "claude";
  claude.Name = "Claude Code";
  claude.Kind = "json";
  claude.RelPath = ".claude/settings.json";
  claude.CLI = "claude";
  claude.AppKeys = {"claude"};
  claude.Note = "改 env.ANTHROPIC_BASE_URL + env.ANTHROPIC_AUTH_TOKEN";
  claude.Write = writeClaude;

  Adapter& tuvo = r[4];
  tuvo.ID = "tuvo";
  tuvo.Name = "Qoril Tuvo";
  tuvo.Kind = "jsonc";
  tuvo.RelPath = ".config/tuvocode/tuvocode.jsonc";
  tuvo.CLI = "tuvo";
  tuvo.AppKeys = {"tuvo"};
  tuvo.Note = "改 provider.varnox（npm=@ai-sdk/openai-compatible / options.baseURL+apiKey / models）+ 顶层 model";
  tuvo.Write = writeTuvo;

  Adapter& pi = r[5];
  pi.ID = "pi";
  pi.Name = "Pi Agent";
  pi.Kind = "json";
  pi.RelPath = ".pi/agent/models.json";
  pi.CLI = "pi";
  pi.Note =
      "改 models.json 的 providers.varnox（baseUrl / api=openai-completions / apiKey）+ settings.json 的 "
      "defaultProvider/defaultModel";
  pi.Write = writePiModels;
  pi.AuxFiles = {{".pi/agent/settings.json", writePiSettings, false},
                 {".pi/agent/auth.json", nullptr, true},
                 {".pi/agent/models-store.json", nullptr, true}};

  Adapter& dsh = r[6];
  dsh.ID = "dsh";
  dsh.Name = "DeepSeek Harness";
  dsh.Kind = "none";
  dsh.CLI = "dsh";
  dsh.AppKeys = {"deepseek harness", "dsh"};
  dsh.Note = "~/.dsh 下只有凭据与 profile，没有 base_url（L1/L2 都不适用，只能 L3）";
  dsh.AuxFiles = {{".dsh/.credentials.yaml", nullptr, true}};

  Adapter& wb = r[7];
  wb.ID = "workbuddy";
  wb.Name = "WorkBuddy / CodeBuddy CLI";
  wb.Kind = "json";
  wb.RelPath = ".workbuddy/models.json";
  wb.CLI = "codebuddy";
  wb.AppKeys = {"workbuddy", "codebuddy"};
  wb.Note =
      "改自定义模型的 url + apiKey（OpenAI Chat Completions 形态）；SaaS 账号模型的出口在 App 包里的 "
      "product.json，只能靠 L3";
  wb.NeedsLoopbackListen = true;
  wb.CustomModelID = "custom:varnox";
  wb.BundledCLI = agentconf::BundledCLI{"WorkBuddy",
                                        "Resources/app.asar.unpacked/cli/bin/codebuddy",
                                        true,
                                        {"-p", "--model", "{model}", "--no-session-persistence", "{prompt}"}};
  wb.Write = writeWorkBuddy;

  Adapter& zcode = r[8];
  zcode.ID = "zcode";
  zcode.Name = "ZCode CLI / ZCode.app";
  zcode.Kind = "json";
  zcode.RelPath = ".zcode/v2/provider_config.json";
  zcode.CLI = "zcode";
  zcode.AppKeys = {"zcode"};
  zcode.Note = "改 provider_config.json 里每个 provider 的 config.api.baseUrl + config.access.apiKey（全部出口指网关）";
  zcode.BundledCLI = agentconf::BundledCLI{
      "ZCode", "Resources/glm/zcode.cjs", true, {"--prompt", "{prompt}", "--mode", "yolo", "--surface", "terminal"}};
  zcode.Write = writeZCode;
  zcode.AuxFiles = {{".zcode/v2/credentials.json", nullptr, true}};

  Adapter& orca = r[9];
  orca.ID = "orca";
  orca.Name = "Orca CLI";
  orca.Kind = "none";
  orca.CLI = "orca";
  orca.AppKeys = {"orca"};
  orca.Note = "二进制里没有任何配置格式字符串";
  return r;
}

std::optional<Adapter> FindAdapter(const std::string& id) {
  for (auto& a : Registry())
    if (a.ID == id) return a;
  return std::nullopt;
}

std::string ModelFromConfig(const std::string& home, const Adapter& a) {
  if (home.empty()) return "";
  if (a.ID == "pi") {
    auto s = fsutil::ReadFile(filepath::Join({home, ".pi/agent/settings.json"}));
    if (!s || jsonTopString(*s, "defaultProvider") != "varnox") return "";
    return jsonTopString(*s, "defaultModel");
  }
  if (a.RelPath.empty()) return "";
  auto text = fsutil::ReadFile(a.ConfigPath(home));
  if (!text) return "";
  if (a.ID == "workbuddy") {
    auto models = jsonArrayAt(*text, {"models"});
    if (!models) return "";
    for (size_t i = 0; i < models->size(); ++i) {
      std::string idx = "#" + std::to_string(i);
      std::string id = jsonGetStringPath(*text, {"models", idx, "id"});
      if (id.starts_with("custom:") || id.starts_with("custom-local:"))
        return jsonGetStringPath(*text, {"models", idx, "model"});
    }
    return "";
  }
  Lines lines = tomlSplit(*text);
  if (a.ID == "kimi") {
    std::string v = tomlTopString(lines, "default_model");
    size_t slash = v.rfind('/');
    return slash == std::string::npos ? v : v.substr(slash + 1);
  }
  if (a.ID == "codex") return tomlTopString(lines, "model");
  return "";
}

Result<std::vector<std::string>> CopyManagedFiles(const std::string& srcHome, const std::string& dstHome,
                                                  const Adapter& a) {
  if (srcHome.empty() || dstHome.empty()) return Fail("agentconf: 源/目标 HOME 不能为空");
  std::vector<std::string> rels;
  if (!a.RelPath.empty()) rels.push_back(a.RelPath);
  for (const auto& f : a.AuxFiles) rels.push_back(f.RelPath);
  std::vector<std::string> copied;
  for (const auto& rel : rels) {
    std::string src = filepath::Join({srcHome, rel});
    int err = 0;
    // Credentials among them: the bytes stay in wiped buffers.
    auto data = fsutil::ReadSecretFile(src, &err);
    if (!data) {
      if (err == ENOENT) continue;
      return Fail(Errorf("agentconf: 读 %s 失败: %w", src, data.error()));
    }
    std::string dst = filepath::Join({dstHome, rel});
    if (auto ok = fsutil::MkdirAll(filepath::Dir(dst), 0700); !ok)
      return Fail(Errorf("agentconf: 建目录失败: %w", ok.error()));
    if (auto ok = atomicfile::WriteFile(dst, data->view(), 0600); !ok)
      return Fail(Errorf("agentconf: 写 %s 失败: %w", dst, ok.error()));
    copied.push_back(rel);
  }
  return copied;
}

}  // namespace varnox::agentconf
