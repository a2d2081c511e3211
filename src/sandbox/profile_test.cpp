#include "sandbox/profile.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/env_test_util.h"
#include "base/fsutil.h"
#include "sandbox/protected.h"

namespace varnox::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed macOS-like home that does not exist here, so canonical keeps every path as written.
constexpr char kHome[] = "/Users/dev";
constexpr char kWork[] = "/Users/dev/.varnox/plain/demo";

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", kHome);
    env_.Set("VARNOX_ROOT", std::nullopt);
    env_.Set("TMPDIR", "/var/folders/zz/T");
  }
  SandboxOptions Opts(std::string mode, std::string net) {
    SandboxOptions o;
    o.Mode = std::move(mode);
    o.Network = std::move(net);
    o.WorkDir = kWork;
    o.Modules = {"src", "/Users/dev/.varnox/plain/demo/docs"};
    o.AcceptFull = true;
    o.ProxyPort = 9443;
    return o;
  }
  static size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  testutil::ScopedEnv env_;
};

std::string Golden(const std::string& name) {
  return std::string(VARNOX_SOURCE_DIR) + "/src/sandbox/testdata/" + name + ".sb";
}

void CheckGolden(const std::string& name, const std::string& text) {
  if (const char* u = std::getenv("VARNOX_UPDATE_GOLDEN"); u && std::string(u) == "1") {
    std::ofstream(Golden(name), std::ios::binary) << text;
    return;
  }
  auto want = fsutil::ReadFile(Golden(name));
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(text, *want) << "golden " << name;
}

TEST_F(ProfileTest, GoldenModesAndNetworks) {
  for (std::string mode : {"read-only", "module-write", "workspace-write", "full"}) {
    for (std::string net : {"none", "gateway", "loopback", "all"}) {
      auto p = Profile(Opts(mode, net));
      ASSERT_TRUE(p) << p.error().message();
      CheckGolden(mode + "." + net, *p);
    }
  }
  auto o = Opts("workspace-write", "gateway");
  o.GUI = true;
  o.BundleID = "com.example.App";
  o.GUIRoots = {"/Users/dev/Projects/site"};
  o.AgentHome = "/Users/dev/.varnox/run/agent-home/home-x";
  auto gui = Profile(o);
  ASSERT_TRUE(gui) << gui.error().message();
  CheckGolden("gui.gateway", *gui);
  o.GUIKeychain = o.GUIPasteboard = true;
  auto gui_open = Profile(o);
  ASSERT_TRUE(gui_open) << gui_open.error().message();
  CheckGolden("gui-open.gateway", *gui_open);
}

TEST_F(ProfileTest, RowCountsAndSections) {
  auto o = Opts("workspace-write", "none");
  o.VaultRoot = "/Volumes/x/vault";
  auto p = Profile(o);
  ASSERT_TRUE(p);
  // two roots (home root and the extra one; home/.varnox repeats the home root) + 83 rows
  EXPECT_EQ(Count(*p, ";; deny(rw) "), 2 + kFixedReadWriteRows);
  EXPECT_EQ(Count(*p, "(deny file-read* (subpath "), 2 + kFixedReadWriteRows);
  EXPECT_EQ(Count(*p, ";; deny(w) "), 17u);
  EXPECT_EQ(Count(*p, "(deny file-write-unlink"), 1 + 2 + kFixedReadWriteRows);
  EXPECT_EQ(p->substr(0, 12), "(version 1)\n");
  EXPECT_THAT(*p, HasSubstr(";; deny(rw) SSH 私钥 / authorized_keys / known_hosts\n"
                            "(deny file-read* (subpath \"/Users/dev/.ssh\"))\n"));
  // the workspace is re-opened for reading and writing after the vault-root deny
  EXPECT_THAT(*p, HasSubstr(";; ---- 工作区 carve-out（/Users/dev/.varnox/plain 下）----\n"
                            "(allow file-read* (subpath \"/Users/dev/.varnox/plain/demo\"))\n"
                            "(allow file-write* (subpath \"/Users/dev/.varnox/plain/demo\"))\n"));
  EXPECT_EQ(Count(*p, "localhost"), 0u);
}

TEST_F(ProfileTest, CarveOutWritesOnlyWhatTheModeMayWrite) {
  auto ro = Profile(Opts("read-only", "none"));
  ASSERT_TRUE(ro);
  EXPECT_THAT(*ro, HasSubstr("(allow file-read* (subpath \"/Users/dev/.varnox/plain/demo\"))\n;; deny(w)"));
  EXPECT_THAT(*ro, Not(HasSubstr("(allow file-write* (subpath \"/Users/dev/.varnox/plain/demo\"))")));
  auto mw = Profile(Opts("module-write", "none"));
  ASSERT_TRUE(mw);
  EXPECT_EQ(Count(*mw, "(allow file-write* (subpath \"/Users/dev/.varnox/plain/demo/src\"))"), 2u);
  EXPECT_EQ(Count(*mw, "(allow file-write* (subpath \"/Users/dev/.varnox/plain/demo/docs\"))"), 2u);
  EXPECT_THAT(*mw, Not(HasSubstr("(allow file-write* (subpath \"/Users/dev/.varnox/plain/demo\"))")));
  // outside every plain/ there is no carve-out at all
  auto o = Opts("workspace-write", "none");
  o.WorkDir = "/Users/dev/src/app";
  auto out = Profile(o);
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, Not(HasSubstr("carve-out（")));
}

TEST_F(ProfileTest, FullModeAndNetworks) {
  auto o = Opts("full", "gateway");
  o.AcceptFull = false;
  o.Network = "bogus";  // the full-mode refusal comes before the network check
  auto refused = Profile(o);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("必须显式加 --i-accept-full-sandbox"));
  auto full = Profile(Opts("full", "gateway"));
  ASSERT_TRUE(full);
  EXPECT_THAT(*full, HasSubstr(";; ---- write ----\n(allow file-write*)\n;; ---- deny"));
  for (const char* absent : {"pbcopy", "SecurityServer", "windowserver", "logd", "mds"})
    EXPECT_THAT(*full, Not(HasSubstr(absent))) << absent;
  EXPECT_THAT(*full, HasSubstr("(allow network-outbound (remote ip \"localhost:9999\"))\n"
                               "(allow network-outbound (remote ip \"localhost:9443\"))\n"));
  auto same = Opts("read-only", "gateway");
  same.ProxyPort = 9999;
  EXPECT_EQ(Count(*Profile(same), "network-outbound"), 1u);
  auto lb = Profile(Opts("read-only", "loopback"));
  EXPECT_THAT(*lb, HasSubstr("(deny network-bind (local ip \"localhost:9999\"))\n"
                             "(deny network-inbound (local ip \"localhost:9999\"))\n"));
}

TEST_F(ProfileTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(SandboxOptions&)> edit;
    const char* want;
  };
  std::vector<Case> cases = {
      {"mode", [](auto& o) { o.Mode = "rw"; }, "sandbox: 非法 mode \"rw\""},
      {"network", [](auto& o) { o.Network = "lan"; }, "sandbox: 非法 network \"lan\""},
      {"workdir", [](auto& o) { o.WorkDir = ""; }, "sandbox: WorkDir 必填"},
      {"quote", [](auto& o) { o.WorkDir = "/Users/dev/a\"b"; },
       "sandbox: 路径含非法字符（不得含引号/反斜杠/换行）: \"/Users/dev/a\\\"b\""},
      {"newline", [](auto& o) { o.Modules = {"a\nb"}; },
       "sandbox: 路径含非法字符（不得含引号/反斜杠/换行）: \"a\\nb\""},
      {"empty module",
       [](auto& o) {
         o.Mode = "read-only";
         o.Modules = {""};
       },
       "sandbox: 空路径"},
      {"extra", [](auto& o) { o.ExtraWritable = {"/x\\y"}; }, "路径含非法字符"},
      {"bundle",
       [](auto& o) {
         o.GUI = true;
         o.BundleID = "a\"b";
       },
       "sandbox: 名称含非法字符（不得含引号/反斜杠/换行）: \"a\\\"b\""},
      {"agent home = home", [](auto& o) { o.AgentHome = "/Users/dev/"; },
       "sandbox: 私有 HOME /Users/dev 是真实家目录的祖先或本身（会掀开 deny 清单），拒绝"},
      {"agent home ancestor", [](auto& o) { o.AgentHome = "/Users"; }, "私有 HOME /Users 是真实家目录的祖先"},
      {"agent home root", [](auto& o) { o.AgentHome = "/"; }, "私有 HOME / 是"},
      {"gui root library", [](auto& o) { o.GUIRoots = {"/Users/dev/Library"}; },
       "sandbox: GUI 根 /Users/dev/Library 是家目录本身/祖先，或覆盖了受保护路径，拒绝"},
      {"gui root home", [](auto& o) { o.GUIRoots = {"/Users/dev"}; }, "GUI 根 /Users/dev 是"},
      {"gui root slash", [](auto& o) { o.GUIRoots = {"/"}; }, "GUI 根 / 是"},
      {"vault root newline", [](auto& o) { o.WorkDir = "/v\nx/plain/p"; }, "路径含非法字符"},
  };
  for (auto& c : cases) {
    auto o = Opts("workspace-write", "gateway");
    c.edit(o);
    auto p = Profile(o);
    ASSERT_FALSE(p) << c.name;
    EXPECT_THAT(p.error().message(), HasSubstr(c.want)) << c.name;
  }
  // a sibling of the home is a fine agent home; a root inside a protected directory is a fine GUI root
  auto o = Opts("workspace-write", "gateway");
  o.AgentHome = "/Users/agent";
  o.GUIRoots = {"/Users/dev/Documents/site"};
  EXPECT_TRUE(Profile(o));
}

TEST_F(ProfileTest, CommentPathsAreCheckedToo) {
  // a newline in the home root would otherwise write rules through the carve-out comment
  env_.Set("VARNOX_ROOT", "/Users/dev/v\n(allow file-write*)");
  auto o = Opts("workspace-write", "none");
  auto p = Profile(o);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), HasSubstr("路径含非法字符"));
  env_.Set("VARNOX_ROOT", std::nullopt);
  env_.Set("HOME", "/Users/d\"ev");
  EXPECT_FALSE(Profile(o));
}

TEST_F(ProfileTest, IsolatedHomeClosesTheFileSecretStore) {
  char t[] = "/tmp/vxprof-XXXXXX";
  std::string dir = mkdtemp(t);
  env_.Set("HOME", dir + "/h");
  auto p = Profile(Opts("workspace-write", "none"));
  ASSERT_TRUE(p);
  std::string ks = dir + "/h/.varnox-isolated-keychain";
  EXPECT_THAT(*p, HasSubstr("(deny file-read* (subpath \"" + ks + "\"))"));
  EXPECT_LT(p->find(ks), p->find(dir + "/h/.ssh"));
  EXPECT_EQ(Count(*p, ";; deny(rw) "), 1 + 1 + kFixedReadWriteRows);
  std::filesystem::remove_all(dir);
}

TEST_F(ProfileTest, CanonicalResolvesLinksAndKeepsMissingTail) {
  char t[] = "/tmp/vxcanon-XXXXXX";
  std::string dir = mkdtemp(t);
  std::filesystem::create_directories(dir + "/real/sub");
  std::filesystem::create_directory_symlink(dir + "/real", dir + "/link");
  EXPECT_EQ(canonical(dir + "/link/sub"), dir + "/real/sub");
  EXPECT_EQ(canonical(dir + "/link/new/deeper"), dir + "/real/new/deeper");
  EXPECT_EQ(canonical(""), "");
  env_.Set("TMPDIR", std::nullopt);
  EXPECT_EQ(tempDir(), canonical("/tmp"));
  // a vault root given through a link to the home root is still one root
  env_.Set("HOME", dir);
  env_.Set("VARNOX_ROOT", dir + "/real");
  EXPECT_EQ(vaultRoots(dir, {dir + "/link"}).size(), 2u);  // root + home/.varnox
  EXPECT_EQ(denyWritePaths(dir, "").size(), 15u);
  EXPECT_EQ(denyWritePaths(dir, "/w").size(), 17u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnox::sandbox
