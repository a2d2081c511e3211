#include "vault/store/scan_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "vault/home/home_test_util.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

TEST(Classify, ModuleOfPath) {
  struct Case {
    const char* rel;
    const char* want;
  } cases[] = {{"src/app.c", "src"}, {"README.md", "_root"}, {"a/b/c", "a"}, {"/abs", "_root"}};
  for (const auto& c : cases) EXPECT_EQ(ModuleOfPath(c.rel), c.want) << c.rel;
}

TEST(Classify, IsSecretPath) {
  for (const char* rel : {"config/prod.env", ".env", ".env.local", "certs/Server.PEM", "a/b.key", "x.p12", "x.pfx",
                          "release.keystore", "x.jks", "home/.ssh/config", ".ssh/known_hosts", ".aws/credentials",
                          "id_rsa.pub", "keys/id_ed25519", "deploy/.AWS/config"})
    EXPECT_TRUE(IsSecretPath(rel)) << rel;
  for (const char* rel :
       {"environment.txt", "keys/readme.md", "ssh/config", "my.ssh/x", "src/keyboard.c", "env/config", "docs/pem.md"})
    EXPECT_FALSE(IsSecretPath(rel)) << rel;
}

class Scan : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    tree_ = base_ + "/tree";
    fs::create_directory(tree_);
  }
  void touch(const std::string& rel) {
    fs::path p = fs::path(tree_) / rel;
    fs::create_directories(p.parent_path());
    testing::WriteTestFile(p.string(), "x", 0644);
  }
  std::string tree_;
};

TEST_F(Scan, SkipsWhatIsNotProjectContent) {
  touch(".git/config");
  touch(".git/objects/ab/cd");
  touch(".varnox-mount.json");
  touch(".varnox-guard.md");
  touch("node_modules/x.js");
  touch("._a.txt");
  fs::create_symlink("/etc/hostname", tree_ + "/link");
  ASSERT_EQ(mkfifo((tree_ + "/pipe").c_str(), 0600), 0);
  auto got = ScanTree(tree_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty()) << got->front();
}

TEST_F(Scan, CollectsSortedAndOnlyTopLevelRulesActAtTheTop) {
  for (const char* rel : {"web/node_modules/lib.js", "build/out.o", "a/dist/x", "builder/x", "Build/x", ".gitignore",
                          ".github/workflows/ci.yml", ".varnoxrc", "sub/.git/config", "sub/.varnox-mount.json", "a.txt",
                          "a/b.txt", "a-b/c", "dir/._meta", "._dir/real.txt", "README.md"})
    touch(rel);
  auto got = ScanTree(tree_);
  ASSERT_TRUE(got) << got.error().message();
  Paths want = {"._dir/real.txt",
                ".github/workflows/ci.yml",
                ".gitignore",
                "Build/x",
                "README.md",
                "a-b/c",
                "a.txt",
                "a/b.txt",
                "builder/x",
                "sub/.git/config",
                "sub/.varnox-mount.json"};
  EXPECT_EQ(*got, want);
}

TEST_F(Scan, RootThatIsALinkIsNotDescended) {
  touch("a.txt");
  std::string link = base_ + "/tree-link";
  fs::create_directory_symlink(tree_, link);
  auto got = ScanTree(link);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(Scan, MissingRootFails) {
  auto got = ScanTree(base_ + "/nope");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lstat " + base_ + "/nope: No such file or directory");
}

TEST_F(Scan, NonUTF8NamesRefuseTheScanAndAreListed) {
  touch("ok.txt");
  touch(std::string("bad\xff.txt"));
  touch(std::string("d\xc3/inner.c"));
  auto got = ScanTree(tree_);
  ASSERT_FALSE(got);
  const std::string& msg = got.error().message();
  EXPECT_TRUE(msg.starts_with("vault: 文件名不是有效的 UTF-8")) << msg;
  EXPECT_NE(msg.find(R"("bad\xff.txt")"), std::string::npos) << msg;
  EXPECT_NE(msg.find(R"("d\xc3/inner.c")"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("ok.txt"), std::string::npos) << msg;
}

TEST_F(Scan, UnreadableSubdirectoryFailsTheWholeScan) {
  touch("a.txt");
  touch("locked/secret.c");
  // Root reads every directory, so the scan runs as another user.
  bool as_root = getuid() == 0;
  if (as_root) {
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    for (auto& e : fs::recursive_directory_iterator(tree_)) ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(tree_.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(chmod((tree_ + "/locked").c_str(), 0), 0);
  std::string want = "open " + tree_ + "/locked: Permission denied";
  if (!as_root) {
    auto got = ScanTree(tree_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    auto got = ScanTree(tree_);
    _exit(!got && got.error().message() == want ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace varnox::vault
