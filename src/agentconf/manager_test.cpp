#include "agentconf/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/testing/temp_home.h"
#include "vxve1/vxve1_testing.h"

namespace varnox::agentconf {
namespace {

namespace fs = std::filesystem;

std::string Testdata(const std::string& rel) {
  return std::string(VARNOX_SOURCE_DIR) + "/src/agentconf/testdata/" + rel;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

Adapter Get(const std::string& id) {
  auto a = FindAdapter(id);
  EXPECT_TRUE(a) << id;
  return a ? *a : Adapter{};
}

// A throwaway home (HOME, VARNOX_ROOT and the keychain stand-in inside it) and a Manager on it.
class ManagerTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    vxve1::ForgetKeyForTest();
    env().Set("ZCODE_BUILTIN_PROVIDER_CONFIG_FILE", Testdata("zcode/zcode-builtin.json"));
    m_.Home = home_;
    m_.BackupRoot = root_ + "/backups/agentconf";
    m_.AuditPath = root_ + "/audit/control.jsonl";
  }
  void TearDown() override {
    vxve1::ForgetKeyForTest();
    TempHomeTest::TearDown();
  }

  void Put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(home_ + "/" + rel).parent_path());
    std::ofstream(home_ + "/" + rel, std::ios::binary) << data;
  }
  std::string Home(const std::string& rel) const { return home_ + "/" + rel; }
  std::string Slot(const std::string& id, const std::string& base) const {
    return m_.BackupRoot + "/" + id + "/" + base;
  }

  Manager m_;
};

TEST_F(ManagerTest, AbsentFileGetsMarkerAndRevertRemovesIt) {
  Adapter claude = Get("claude");
  auto r = m_.Apply("http://127.0.0.1:8080", "tok", "", claude);
  ASSERT_TRUE(r) << r.error().message();
  std::string slot = Slot("claude", "settings.json");
  EXPECT_EQ(r->Path, Home(".claude/settings.json"));
  EXPECT_EQ(r->Backup, slot);
  EXPECT_EQ(r->Backups, std::vector<std::string>{slot});
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(r->Message, "已写入 " + Home(".claude/settings.json"));
  EXPECT_EQ(
      ReadAll(Home(".claude/settings.json")),
      "{\n\"env\": {\n  \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:8080\",\n  \"ANTHROPIC_AUTH_TOKEN\": \"tok\"\n}}");
  EXPECT_EQ(ReadAll(slot + ".absent"), "原文件不存在\n");
  EXPECT_EQ(ReadAll(slot + ".absent").size(), 19u);
  EXPECT_FALSE(fs::exists(slot));
  EXPECT_EQ(ModeOf(Home(".claude/settings.json")), 0600u);
  EXPECT_EQ(ModeOf(slot + ".absent"), 0600u);
  EXPECT_EQ(ModeOf(m_.BackupRoot + "/claude"), 0700u);

  auto st = m_.Status(claude);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Backup);
  EXPECT_FALSE(st->Absent);
  EXPECT_FALSE(st->Managed);  // the file holds no "varnox"

  auto rv = m_.Revert(claude);
  ASSERT_TRUE(rv) << rv.error().message();
  EXPECT_EQ(rv->Message, "已还原 " + Home(".claude/settings.json"));
  EXPECT_EQ(rv->Backups, std::vector<std::string>{slot});
  EXPECT_TRUE(rv->Backup.empty());
  EXPECT_FALSE(fs::exists(Home(".claude/settings.json")));
  EXPECT_FALSE(fs::exists(slot + ".absent"));
  auto again = m_.Revert(claude);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "agentconf: 没有可还原的备份（Claude Code 未被接管过）");

  std::string audit = ReadAll(m_.AuditPath);
  EXPECT_NE(audit.find("\"event\":\"agent-config-apply\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"event\":\"agent-config-revert\""), std::string::npos) << audit;
}

// Which applies write: most writers settle at once; kimi, pi and tuvo write a second time
// (a blank line dropped, a raw value no longer re-indented) and then settle.
TEST_F(ManagerTest, ApplySequences) {
  struct Case {
    std::string id;
    std::vector<std::pair<std::string, std::string>> files;  // home-relative path, fixture
    std::string model;
    int writes;  // applies that write before one writes nothing
  } cases[] = {
      {"codex", {{".codex/config.toml", "codex/config.toml"}}, "gpt-5", 1},
      {"minimax", {{".minimax/config.yaml", "minimax/config.yaml"}}, "", 1},
      {"claude", {{".claude/settings.json", "claude/settings.json"}}, "", 1},
      {"workbuddy", {{".workbuddy/models.json", "workbuddy/models.json"}}, "", 1},
      {"zcode", {{".zcode/v2/provider_config.json", "zcode/provider_config.json"}}, "", 1},
      {"kimi", {{".kimi-code/config.toml", "kimi/config.toml"}}, "kimi-k2.5", 2},
      {"pi",
       {{".pi/agent/models.json", "pi/models.json"}, {".pi/agent/settings.json", "pi/settings.json"}},
       "glm-4.6",
       2},
      {"tuvo", {{".config/tuvocode/tuvocode.jsonc", "tuvo/tuvocode.jsonc"}}, "m", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Adapter a = Get(c.id);
    std::vector<std::string> originals;
    for (const auto& [rel, fixture] : c.files) {
      originals.push_back(ReadAll(Testdata(fixture)));
      Put(rel, originals.back());
    }
    for (int i = 0; i < c.writes; ++i) {
      auto r = m_.Apply("http://127.0.0.1:9999", "tok", c.model, a);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_TRUE(r->Changed) << "apply " << i + 1;
    }
    auto last = m_.Apply("http://127.0.0.1:9999", "tok", c.model, a);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_FALSE(last->Changed);
    EXPECT_EQ(last->Message, "配置已指向网关，无需改动");
    ASSERT_EQ(last->Backups.size(), c.files.size());
    EXPECT_EQ(last->Backup, last->Backups.front());
    for (size_t i = 0; i < c.files.size(); ++i) {
      std::string slot = Slot(c.id, fs::path(c.files[i].first).filename());
      EXPECT_EQ(last->Backups[i], slot);
      std::string sealed = ReadAll(slot);
      EXPECT_TRUE(sealed.starts_with("VXVE1")) << slot;
    }
    EXPECT_EQ(last->Path, Home(c.files.front().first));

    auto st = m_.Status(a);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Backup);
    EXPECT_FALSE(st->Absent);

    auto rv = m_.Revert(a);
    ASSERT_TRUE(rv) << rv.error().message();
    for (size_t i = 0; i < c.files.size(); ++i) EXPECT_EQ(ReadAll(Home(c.files[i].first)), originals[i]);
    EXPECT_FALSE(fs::exists(Slot(c.id, fs::path(c.files.front().first).filename())));
  }
}

TEST_F(ManagerTest, FirstBackupKeptThroughUserEdits) {
  Adapter codex = Get("codex");
  std::string original = ReadAll(Testdata("codex/config.toml"));
  Put(".codex/config.toml", original);
  ASSERT_TRUE(m_.Apply("http://127.0.0.1:9999", "tok", "gpt-5", codex));
  Put(".codex/config.toml", ReadAll(Home(".codex/config.toml")) + "\n[tui]\nnotifications = true\n");
  auto second = m_.Apply("http://127.0.0.1:9999", "tok2", "gpt-5", codex);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Changed);
  ASSERT_TRUE(m_.Revert(codex));
  EXPECT_EQ(ReadAll(Home(".codex/config.toml")), original);
}

TEST_F(ManagerTest, SlotIsSealedAndPlainSlotStillReverts) {
  Adapter claude = Get("claude");
  std::string original = ReadAll(Testdata("claude/settings.json"));
  ASSERT_NE(original.find("sk-ant-example-key"), std::string::npos);
  Put(".claude/settings.json", original);
  ASSERT_TRUE(m_.Apply("http://127.0.0.1:9999", "tok", "", claude));
  std::string slot = ReadAll(Slot("claude", "settings.json"));
  EXPECT_TRUE(slot.starts_with("VXVE1"));
  EXPECT_EQ(slot.find("sk-ant-example-key"), std::string::npos);
  EXPECT_EQ(ModeOf(Slot("claude", "settings.json")), 0600u);
  ASSERT_TRUE(m_.Revert(claude));
  EXPECT_EQ(ReadAll(Home(".claude/settings.json")), original);

  // A slot written in the clear (before backups were sealed) restores as it is.
  fs::create_directories(m_.BackupRoot + "/claude");
  std::ofstream(Slot("claude", "settings.json"), std::ios::binary) << "{\"plain\": true}\n";
  ASSERT_TRUE(m_.Revert(claude));
  EXPECT_EQ(ReadAll(Home(".claude/settings.json")), "{\"plain\": true}\n");
}

TEST_F(ManagerTest, SealFailureChangesNothing) {
  Adapter claude = Get("claude");
  Put(".claude/settings.json", "{\"env\": {}}");
  // The installation key cannot be made: its file's place is taken by a directory.
  fs::create_directories(root_ + "/.vxve1-key");
  auto r = m_.Apply("http://127.0.0.1:9999", "tok", "", claude);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("agentconf: 封存备份失败: ")) << r.error().message();
  EXPECT_EQ(ReadAll(Home(".claude/settings.json")), "{\"env\": {}}");
  EXPECT_FALSE(fs::exists(Slot("claude", "settings.json")));
}

TEST_F(ManagerTest, RefusalsAndFailures) {
  for (const auto& [id, name] : {std::pair{"dsh", "DeepSeek Harness"}, std::pair{"orca", "Orca CLI"}}) {
    Adapter a = Get(id);
    std::string want = std::string("agentconf: ") + name + " 没有文件级端点可改（none）";
    auto ap = m_.Apply("http://127.0.0.1:9999", "tok", "", a);
    ASSERT_FALSE(ap);
    EXPECT_EQ(ap.error().message(), want);
    auto rv = m_.Revert(a);
    ASSERT_FALSE(rv);
    EXPECT_EQ(rv.error().message(), want);
    auto st = m_.Status(a);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->Path, "");
    EXPECT_FALSE(st->Absent);
  }
  auto blank = m_.Apply("  ", "tok", "", Get("claude"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "agentconf: 缺少网关地址");
  Adapter noWriter = Get("claude");
  noWriter.Write = nullptr;
  EXPECT_EQ(m_.Apply("http://x", "t", "", noWriter).error().message(), "agentconf: Claude Code 没有实现写入器");

  // A writer that refuses stops the takeover with nothing written.
  std::string zc = ReadAll(Testdata("zcode/provider_config.json"));
  size_t at = zc.find("moonshot-kimi");
  zc.replace(at, 13, "no-such-tmpl");
  Put(".zcode/v2/provider_config.json", zc);
  auto z = m_.Apply("http://127.0.0.1:9999", "tok", "", Get("zcode"));
  ASSERT_FALSE(z);
  EXPECT_EQ(
      z.error().message(),
      "agentconf: zcode provider 模板 \"no-such-tmpl\" 的 wire 形态查不到 —— 拒绝猜（猜错=请求路径不对=接管不成立）");
  EXPECT_EQ(ReadAll(Home(".zcode/v2/provider_config.json")), zc);
  EXPECT_FALSE(fs::exists(m_.BackupRoot + "/zcode"));

  // An unreadable path is an error, not a missing file.
  fs::create_directories(Home(".codex/config.toml"));
  auto dir = m_.Apply("http://127.0.0.1:9999", "tok", "", Get("codex"));
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("agentconf: 读 " + Home(".codex/config.toml") + " 失败: "))
      << dir.error().message();
}

TEST_F(ManagerTest, NoBackupRoot) {
  m_.BackupRoot.clear();
  Adapter pi = Get("pi");
  auto r = m_.Apply("http://127.0.0.1:9999", "tok", "", pi);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Backups.empty());
  EXPECT_TRUE(r->Backup.empty());
  EXPECT_EQ(r->Path, Home(".pi/agent/models.json"));
  EXPECT_TRUE(fs::exists(Home(".pi/agent/settings.json")));
  auto st = m_.Status(pi);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Managed);
  EXPECT_EQ(m_.Revert(pi).error().message(), "agentconf: 没有可还原的备份（Pi Agent 未被接管过）");
}

TEST_F(ManagerTest, StatusOfUntouchedHome) {
  auto st = m_.Status(Get("pi"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ToJson().dump(),
            "{\"adapter\":\"pi\",\"path\":\"" + Home(".pi/agent/models.json") +
                "\",\"kind\":\"json\",\"managed\":false,\"backup_exists\":false,\"config_absent\":true}");
}

TEST_F(ManagerTest, CopyManagedFilesAndModelFromConfig) {
  std::string dst = base_ + "/private";
  Put(".dsh/.credentials.yaml", "token: abc\n");
  auto dsh = CopyManagedFiles(home_, dst, Get("dsh"));
  ASSERT_TRUE(dsh);
  EXPECT_EQ(*dsh, std::vector<std::string>{".dsh/.credentials.yaml"});
  EXPECT_EQ(ReadAll(dst + "/.dsh/.credentials.yaml"), "token: abc\n");
  EXPECT_EQ(ModeOf(dst + "/.dsh/.credentials.yaml"), 0600u);
  EXPECT_EQ(ModeOf(dst + "/.dsh"), 0700u);
  auto orca = CopyManagedFiles(home_, dst, Get("orca"));
  ASSERT_TRUE(orca);
  EXPECT_TRUE(orca->empty());
  EXPECT_EQ(CopyManagedFiles("", dst, Get("pi")).error().message(), "agentconf: 源/目标 HOME 不能为空");
  Put(".pi/agent/auth.json", "{}");
  auto pi = CopyManagedFiles(home_, dst, Get("pi"));
  ASSERT_TRUE(pi);
  EXPECT_EQ(*pi, std::vector<std::string>{".pi/agent/auth.json"});

  Put(".pi/agent/settings.json", "{\"defaultProvider\": \"anthropic\", \"defaultModel\": \"x\"}");
  EXPECT_EQ(ModelFromConfig(home_, Get("pi")), "");
  Put(".pi/agent/settings.json", "{\"defaultProvider\": \"varnox\", \"defaultModel\": \"glm-4.6\"}");
  EXPECT_EQ(ModelFromConfig(home_, Get("pi")), "glm-4.6");
  Put(".workbuddy/models.json", ReadAll(Testdata("workbuddy/models.json")));
  EXPECT_EQ(ModelFromConfig(home_, Get("workbuddy")), "deepseek-chat");
  Put(".kimi-code/config.toml", ReadAll(Testdata("kimi/config.toml")));
  EXPECT_EQ(ModelFromConfig(home_, Get("kimi")), "kimi-k2-0905-preview");
  Put(".codex/config.toml", "model = 'gpt-5'\n");
  EXPECT_EQ(ModelFromConfig(home_, Get("codex")), "'gpt-5'");
  Put(".codex/config.toml", "model = \"gpt-5\"\n");
  EXPECT_EQ(ModelFromConfig(home_, Get("codex")), "gpt-5");
  EXPECT_EQ(ModelFromConfig(home_, Get("claude")), "");
  EXPECT_EQ(ModelFromConfig("", Get("codex")), "");
}

TEST(Registry, TenAdaptersInOrder) {
  auto r = Registry();
  std::vector<std::string> ids;
  for (const auto& a : r) ids.push_back(a.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "kimi", "minimax", "claude", "tuvo", "pi", "dsh", "workbuddy",
                                           "zcode", "orca"}));
  r[0].ID = "changed";
  EXPECT_EQ(Registry()[0].ID, "codex");
  std::vector<std::string> managedCount;
  for (const auto& a : Registry()) managedCount.push_back(a.ID + ":" + std::to_string(managedFiles(a).size()));
  EXPECT_EQ(managedCount, (std::vector<std::string>{"codex:1", "kimi:1", "minimax:1", "claude:1", "tuvo:1", "pi:2",
                                                    "dsh:0", "workbuddy:1", "zcode:1", "orca:0"}));
  Adapter wb = *FindAdapter("workbuddy");
  ASSERT_TRUE(wb.BundledCLI);
  EXPECT_EQ(wb.BundledCLI->Args,
            (std::vector<std::string>{"-p", "--model", "{model}", "--no-session-persistence", "{prompt}"}));
  EXPECT_EQ(FindAdapter("minimax")->Stack, "chromium");
  EXPECT_EQ(FindAdapter("minimax")->VendorHosts.size(), 2u);
  EXPECT_FALSE(FindAdapter("Codex"));
  EXPECT_EQ(FindAdapter("pi")->AuxFiles[1].AuxPath("/h"), "/h/.pi/agent/auth.json");
}

}  // namespace
}  // namespace varnox::agentconf
