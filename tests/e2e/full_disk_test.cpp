// The store on a full disk: the home lies on an 8 MiB tmpfs mounted in a private mount
// namespace of this test process (root only; skipped elsewhere). A lock or settle that runs
// out of space reports the real cause and leaves nothing of itself behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "e2e_home.h"
#include "private_mount.h"

namespace {

namespace fs = std::filesystem;
using e2e::PrivateTmpfs;

const std::vector<std::string> kNoCode = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};
constexpr const char* kNoSpace = "No space left on device";

std::string Noise(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

class FullDisk : public e2e::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    if (!disk_.Mount(home_, "size=8m,mode=0700")) GTEST_SKIP() << "needs root and a private mount namespace";
    auto init = Run({"init"});
    ASSERT_EQ(init.code, 0) << init.err;
  }
  void TearDown() override {
    disk_.Unmount();
    HomeTest::TearDown();
  }
  // Fills the home's file system up to its last byte.
  void FillDisk() {
    int fd = open((home_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string chunk(64 * 1024, 'f');
    while (write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (write(fd, chunk.data(), 1) > 0) {
    }
    close(fd);
  }
  void FreeDisk() { fs::remove(home_ + "/filler"); }
  std::set<std::string> Objects(const std::string& project) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_ + "/vault/" + project + "/objects", ec);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out.insert(fs::relative(it->path(), root_ + "/vault/" + project).string());
    return out;
  }
  PrivateTmpfs disk_;
};

TEST_F(FullDisk, LockRollsBackAndSaysWhy) {
  for (int i = 0; i < 3; ++i) Put("big" + std::to_string(i) + ".bin", Noise(3 << 20, i));
  auto r = Run({"lock", src_, "big"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(kNoSpace), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("已回滚（源目录保留）"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(root_ + "/vault/big"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Slurp(src_ + "/big" + std::to_string(i) + ".bin").size(), 3u << 20);

  // The data key itself cannot be written: that is what the error says, not a missing key.
  fs::remove_all(src_);
  Put("a.txt", "a\n");
  FillDisk();
  auto full = Run({"lock", src_, "small"});
  EXPECT_EQ(full.code, 1);
  EXPECT_NE(full.err.find(kNoSpace), std::string::npos) << full.err;
  EXPECT_EQ(full.err.find("入库需要可用 master 或封装密钥对"), std::string::npos) << full.err;
  EXPECT_FALSE(Exists(root_ + "/vault/small"));
  EXPECT_EQ(Slurp(src_ + "/a.txt"), "a\n");
  FreeDisk();
  auto ok = Run({"lock", src_, "small"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  ExpectVerifyOK("small");
}

TEST_F(FullDisk, FailedSettleRemovesTheObjectsItWrote) {
  Put("a.txt", "a\n");
  ASSERT_EQ(Run({"lock", src_, "demo"}).code, 0);
  ASSERT_EQ(Run({"work", "start", "demo"}, kNoCode).code, 0);
  const auto before = Objects("demo");
  for (int i = 0; i < 3; ++i) WriteFile(root_ + "/plain/demo/new" + std::to_string(i) + ".bin", Noise(3 << 19, i));
  auto r = Run({"settle", "demo", "--force"}, kNoCode);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(kNoSpace), std::string::npos) << r.err;
  EXPECT_EQ(Objects("demo"), before);
  ExpectVerifyOK("demo", kNoCode);

  // With room again the edits settle.
  fs::remove(root_ + "/plain/demo/new2.bin");
  auto again = Run({"settle", "demo", "--force"}, kNoCode);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(Objects("demo").size(), before.size() + 2);
  ExpectVerifyOK("demo", kNoCode);
}

}  // namespace
