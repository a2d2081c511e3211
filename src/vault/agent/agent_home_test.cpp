#include "vault/agent/agent_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_home.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;

size_t homes(const std::string& root) {
  const auto dir = fs::path(root) / "run" / "agent-home";
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AgentHome, EnvironmentTable) {
  EXPECT_EQ(agentHomeEnvVars("codex", "/h"), (std::map<std::string, std::string>{{"CODEX_HOME", "/h/.codex"}}));
  EXPECT_EQ(agentHomeEnvVars("workbuddy", "/h"),
            (std::map<std::string, std::string>{{"CODEBUDDY_FORCE_LITE_WB_BUNDLE", "1"},
                                                {"CODEBUDDY_REMOTE_CONFIG_DISABLED", "1"},
                                                {"DISABLE_GALILEO", "1"}}));
  EXPECT_EQ(agentHomeEnvVars("tuvo", "/h").at("XDG_DATA_HOME"), "/h/.local/share");
  EXPECT_TRUE(agentHomeEnvVars("dsh", "/h").empty());
}

TEST(AgentHome, RefusalsLeaveNoHome) {
  testutil::TempDir root, real;
  struct Case {
    AgentRunOptions opts;
    std::string token;
    std::string want;
  } cases[] = {
      {{.Network = "none", .AgentID = "nosuch"},
       "vxs.t",
       "agent: 未知 Agent \"nosuch\"（varnox agent-config list 看清单）"},
      {{.Network = "none", .AgentID = "codex"}, "", "（当前 network=none）"},
      {{.AgentID = "dsh"}, "vxs.t", "没有文件级端点"},
      {{.MITM = true, .AgentID = "orca"}, "vxs.t", "的配置目录还没摸清"},
  };
  for (const auto& c : cases) {
    auto h = prepareAgentHome(root.path, real.path, "http://127.0.0.1:9999", c.token, c.opts);
    ASSERT_FALSE(h) << c.opts.AgentID;
    EXPECT_NE(h.error().message().find(c.want), std::string::npos) << h.error().message();
    EXPECT_EQ(homes(root.path), 0u) << c.opts.AgentID;
    if (c.opts.AgentID == "nosuch")
      EXPECT_FALSE(fs::exists(fs::path(root.path) / "run")) << "an unknown id made a directory";
  }
}

TEST(AgentHome, GeneratedConfigBlankModelAndCleanup) {
  testutil::TempDir root, real, outside;
  fs::create_directories(fs::path(real.path) / ".codex");
  std::ofstream(fs::path(real.path) / ".codex/config.toml") << "model = \"gpt-own\"\n";
  std::ofstream(fs::path(outside.path) / "keep") << "keep";
  auto h = prepareAgentHome(root.path, real.path, "http://127.0.0.1:9999", "vxs.tok",
                            {.AgentID = "codex", .AgentModel = "  \t"});
  ASSERT_TRUE(h) << h.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(h->Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(h->Env.at("HOME"), h->Path);
  EXPECT_EQ(h->Env.at("CODEX_HOME"), h->Path + "/.codex");
  const auto cfg = fs::path(h->Path) / ".codex/config.toml";
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto text = slurp(cfg);
  EXPECT_NE(text.find("gpt-own"), std::string::npos) << text;
  EXPECT_NE(text.find("http://127.0.0.1:9999"), std::string::npos) << text;

  fs::create_symlink(outside.path, fs::path(h->Path) / "dirlink");
  fs::create_symlink(fs::path(outside.path) / "keep", fs::path(h->Path) / ".codex/filelink");
  h->Cleanup();
  EXPECT_FALSE(fs::exists(h->Path));
  EXPECT_EQ(slurp(fs::path(outside.path) / "keep"), "keep");
}

TEST(AgentHome, ProxyTakeoverCopiesWhatExists) {
  testutil::TempDir root, real;
  auto h = prepareAgentHome(root.path, real.path, "", "", {.MITM = true, .AgentID = "codex"});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(fs::is_empty(h->Path));
  h->Cleanup();
  fs::create_directories(fs::path(real.path) / ".codex");
  std::ofstream(fs::path(real.path) / ".codex/config.toml") << "model = \"x\"\n[secret]\nk = 1\n";
  h = prepareAgentHome(root.path, real.path, "", "", {.MITM = true, .AgentID = "codex"});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(slurp(fs::path(h->Path) / ".codex/config.toml"), "model = \"x\"\n[secret]\nk = 1\n");
  h->Cleanup();
  EXPECT_EQ(homes(root.path), 0u);
}

}  // namespace
}  // namespace varnox::vault
