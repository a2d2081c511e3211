// A project whose name looks like a flag: "--" ends the flags of every command that takes a
// project, the advice texts name such a project after "--", and lock takes no new name that
// begins with "-". The project is made through the vault itself (as an older build could
// have), then driven through the built varnox in the same throwaway home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "vault/store/ingest.h"
#include "vault/store/store_test_util.h"

namespace varnox::cli {
namespace {

namespace fs = std::filesystem;

class FlagLikeProject : public vault::testing::StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    Init();
    Put("a.txt", "a\n");
    auto m = vault::Lock(paths_, src_, "--force");
    ASSERT_TRUE(m) << m.error().message();
  }
  platform::RunResult V(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(VARNOX_BINARY_DIR) + "/bin/varnox");
    platform::RunOptions o;
    o.argv = std::move(args);
    o.env = std::vector<std::string>{"HOME=" + home_,           "VARNOX_ROOT=" + root_,   "PATH=/usr/bin:/bin",
                                     "VARNOX_BACKUP_DISABLE=1", "VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};
    auto r = platform::Run(o);
    EXPECT_TRUE(r);
    return r ? *r : platform::RunResult{};
  }
  std::string WS() { return paths_.PlainDir("--force"); }
  void Quiet() {
    for (auto& e : fs::recursive_directory_iterator(WS()))
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
};

TEST_F(FlagLikeProject, DoubleDashNamesItEverywhere) {
  auto start = V({"work", "start", "--", "--force"});
  ASSERT_EQ(start.exit_code, 0) << start.err;
  std::ofstream(WS() + "/a.txt") << "a2\n";
  Quiet();

  // rm refuses while the session is live, and its advice is a command that works.
  auto rm = V({"rm", "--", "--force"});
  EXPECT_EQ(rm.exit_code, 1);
  EXPECT_NE(rm.err.find("1) varnox settle -- --force 收工"), std::string::npos) << rm.err;
  auto settle = V({"settle", "--", "--force"});
  ASSERT_EQ(settle.exit_code, 0) << settle.err;
  EXPECT_NE(settle.out.find("\"modified\":[\"a.txt\"]"), std::string::npos) << settle.out;
  EXPECT_NE(settle.out.find("\"project\":\"--force\""), std::string::npos) << settle.out;

  // Flags before "--" still count; the word after it is the project.
  ASSERT_EQ(V({"unlock", "--", "--force"}).exit_code, 0);
  std::ofstream(WS() + "/a.txt") << "a3\n";
  auto forced = V({"settle", "--force", "--no-sweep", "--", "--force"});
  ASSERT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_NE(forced.out.find("\"modified\":[\"a.txt\"]"), std::string::npos) << forced.out;

  auto verify = V({"verify", "--", "--force"});
  EXPECT_EQ(verify.exit_code, 0) << verify.err;
  EXPECT_EQ(V({"status", "--", "--force"}).exit_code, 0);
  EXPECT_EQ(V({"verify-hash", "--", "--force"}).exit_code, 0);
  ASSERT_EQ(V({"rm", "--", "--force"}).exit_code, 0);
  ASSERT_EQ(V({"restore", "--", "--force"}).exit_code, 0);
  ASSERT_EQ(V({"rm", "--", "--force"}).exit_code, 0);
  auto purge = V({"purge", "--", "--force", "--confirm", "DELETE---force"});
  EXPECT_EQ(purge.exit_code, 0) << purge.err;
}

TEST_F(FlagLikeProject, LockTakesNoNewNameThatLooksLikeAFlag) {
  Put("b.txt", "b\n");
  for (const char* name : {"-x", "--no-sweep"}) {
    auto r = V({"lock", src_, name});
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_NE(r.err.find("以 - 开头"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(paths_.ProjectDir(name))) << name;
  }
  EXPECT_TRUE(Exists(src_ + "/b.txt"));
  // The existing project is reached by its name; a second lock of it says it exists.
  auto again = V({"lock", src_, "--force"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("项目已存在"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace varnox::cli
