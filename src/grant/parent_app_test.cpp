#include "grant/parent_app.h"
#include "grant/parent_app_testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "platform/tools_testing.h"

namespace fs = std::filesystem;
using namespace varnox;
using namespace varnox::grant;

namespace {

void WriteFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

std::string Plist(const std::string& id) {
  return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n  <key>CFBundleIdentifier</key>\n  <string>" + id +
         "</string>\n</dict></plist>\n";
}

int Codesign(std::vector<std::string> args) {
  args.insert(args.begin(), platform::ToolPath(platform::Tool::Codesign));
  auto r = platform::Run({.argv = args, .stdin_data = {}, .timeout = {}, .env = {}, .cwd = {}});
  return r ? r->exit_code : -1;
}

class ParentAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-grant-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    SetAcceptedBundlePrefixesForTest({(dir_ / "Varnox.app/Contents/").string()});
    ResetVerdictCacheForTest();
    unsetenv("VARNOX_STANDIN_CODESIGN_DELAY_MS");
  }
  void TearDown() override {
    SetAcceptedBundlePrefixesForTest({});
    ResetVerdictCacheForTest();
    platform::SetToolPathForTest(platform::Tool::Codesign, "");
    unsetenv("VARNOX_STANDIN_CODESIGN_DELAY_MS");
    fs::remove_all(dir_);
  }
  // A bundle with an executable and an Info.plist, signed by the stand-in unless told not.
  std::string MakeBundle(const std::string& id, bool sign = true, const std::string& sign_id = "") {
    fs::path b = dir_ / "Varnox.app";
    WriteFile(b / "Contents/Info.plist", Plist(id));
    WriteFile(b / "Contents/MacOS/Varnox", "#!binary\n");
    WriteFile(b / "Contents/Resources/icon.png", "png");
    if (sign) {
      std::vector<std::string> args{"--sign", "-", "--force"};
      if (!sign_id.empty()) args.insert(args.end(), {"--identifier", sign_id});
      args.push_back(b.string());
      EXPECT_EQ(Codesign(args), 0);
    }
    return (b / "Contents/MacOS/Varnox").string();
  }
  fs::path dir_;
};

TEST(CleanPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/Applications/Varnox.app/Contents/MacOS/Varnox", "/Applications/Varnox.app/Contents/MacOS/Varnox"},
      {"/Applications//Varnox.app/./Contents/", "/Applications/Varnox.app/Contents"},
      {"/a/b/../c", "/a/c"},
      {"/../x", "/x"},
      {"a/../..", ".."},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(PathInVarnoxApp, BuiltInLocations) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"/Applications/Varnox.app/Contents/MacOS/Varnox", true},
      {"/dist/varnox.app/Contents/MacOS/varnox", true},
      {"/Applications/Varnox.app/Contents/", false},  // the prefix itself
      {"/Applications/Varnox.app/Contents", false},
      {"/usr/local/bin/varnox", false},
      {"/Applications/Varnox.app/Contents/../../Evil.app/Contents/MacOS/x", false},
      {"/Applications//Varnox.app/Contents/MacOS/Varnox", true},
      {"/applications/varnox.app/Contents/MacOS/Varnox", false},
  };
  SetAcceptedBundlePrefixesForTest({});
  for (const auto& c : cases) EXPECT_EQ(pathInVarnoxApp(c.path), c.want) << c.path;
}

TEST_F(ParentAppTest, SignedBundleWithAppIdentifierIsAccepted) {
  std::string exe = MakeBundle("com.varnox.app");
  EXPECT_TRUE(commandPathLooksLikeApp(exe));
}

TEST_F(ParentAppTest, IdentifierComparedWithoutCase) {
  std::string exe = MakeBundle("COM.Varnox.APP");
  EXPECT_TRUE(commandPathLooksLikeApp(exe));
}

TEST_F(ParentAppTest, RefusedBundles) {
  struct Case {
    std::string name;
    std::function<std::string()> make;
  } cases[] = {
      {"other identifier", [&] { return MakeBundle("com.example.other"); }},
      {"unsigned", [&] { return MakeBundle("com.varnox.app", false); }},
      {"file changed after signing",
       [&] {
         std::string exe = MakeBundle("com.varnox.app");
         WriteFile(dir_ / "Varnox.app/Contents/MacOS/Varnox", "#!patched\n");
         return exe;
       }},
      {"file added after signing",
       [&] {
         std::string exe = MakeBundle("com.varnox.app");
         WriteFile(dir_ / "Varnox.app/Contents/MacOS/helper", "x");
         return exe;
       }},
      {"identifier in Info.plist changed after signing",
       [&] {
         std::string exe = MakeBundle("com.example.other", true, "com.varnox.app");
         WriteFile(dir_ / "Varnox.app/Contents/Info.plist", Plist("com.varnox.app"));
         return exe;
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "Varnox.app");
    ResetVerdictCacheForTest();
    std::string exe = c.make();
    EXPECT_FALSE(commandPathLooksLikeApp(exe)) << c.name;
  }
}

TEST_F(ParentAppTest, RefusedCommandPathsRunNoCodesign) {
  // A codesign that leaves a trace when run.
  fs::path trace = dir_ / "ran";
  fs::path fake = dir_ / "fake-codesign";
  WriteFile(fake, "#!/bin/sh\ntouch " + trace.string() + "\necho Identifier=com.varnox.app >&2\nexit 0\n");
  chmod(fake.c_str(), 0755);
  platform::SetToolPathForTest(platform::Tool::Codesign, fake.string());
  std::string inside = (dir_ / "Varnox.app/Contents/MacOS/").string();
  for (std::string path :
       {std::string("/bin/zsh"), std::string("/bin/bash"), inside + "sh-varnox", inside + "shortcuts-varnox",
        inside + "python3", inside + "node", std::string("/usr/local/bin/varnox"), std::string("/opt/tools/Runner"),
        (dir_ / "Varnox.app/Contents/").string()}) {
    EXPECT_FALSE(commandPathLooksLikeApp(path)) << path;
  }
  EXPECT_FALSE(fs::exists(trace));
  // A path that passes every name test does reach codesign.
  EXPECT_TRUE(commandPathLooksLikeApp(inside + "Varnox"));
  EXPECT_TRUE(fs::exists(trace));
}

TEST_F(ParentAppTest, VerdictIsCachedPerBundle) {
  std::string exe = MakeBundle("com.varnox.app");
  EXPECT_TRUE(commandPathLooksLikeApp(exe));
  WriteFile(dir_ / "Varnox.app/Contents/MacOS/Varnox", "#!patched\n");
  EXPECT_TRUE(commandPathLooksLikeApp(exe));  // answered from the cache
  ResetVerdictCacheForTest();
  EXPECT_FALSE(commandPathLooksLikeApp(exe));
  WriteFile(dir_ / "Varnox.app/Contents/MacOS/Varnox", "#!binary\n");
  EXPECT_FALSE(commandPathLooksLikeApp(exe));  // false verdicts are cached too
}

TEST_F(ParentAppTest, BothRunsShareOneFiveSecondLimit) {
  std::string exe = MakeBundle("com.varnox.app");
  // Each run alone fits in 5 seconds; the two together do not.
  setenv("VARNOX_STANDIN_CODESIGN_DELAY_MS", "2700", 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(codesignVerify((dir_ / "Varnox.app").string()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
}

TEST_F(ParentAppTest, ParentOfTestIsNotTheApp) {
  // The test runner's parent is a shell or ctest, never a signed bundle.
  EXPECT_FALSE(parentIsSignedApp());
}

}  // namespace
