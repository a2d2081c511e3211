#include "vault/home/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "vault/home/home_test_util.h"

namespace varnox::vault {
namespace {

using testing::MakeDir;
using testing::ModeOf;
using testing::WriteTestFile;

TEST(Paths, JoinsUnderTheRoot) {
  Paths p = NewPaths("/h/.varnox/");
  EXPECT_EQ(p.Root, "/h/.varnox/");
  EXPECT_EQ(p.Vault, "/h/.varnox/vault");
  EXPECT_EQ(p.Plain, "/h/.varnox/plain");
  EXPECT_EQ(p.Control, "/h/.varnox/control");
  EXPECT_EQ(p.Audit, "/h/.varnox/audit");
  EXPECT_EQ(p.Quarantine, "/h/.varnox/quarantine");
  struct Case {
    std::string got, want;
  } cases[] = {
      {p.ProjectDir("p"), "/h/.varnox/vault/p"},
      {p.metaPath("p"), "/h/.varnox/vault/p/meta.json"},
      {p.dekPath("p"), "/h/.varnox/vault/p/dek.env"},
      {p.manPath("p"), "/h/.varnox/vault/p/manifest.enc"},
      {p.merklePath("p"), "/h/.varnox/vault/p/project.merkle"},
      {p.objPath("p", "_root", "ab12"), "/h/.varnox/vault/p/objects/_root/ab12"},
      {p.objPathLegacy("p", "ab12"), "/h/.varnox/vault/p/objects/ab12"},
      {p.PlainDir("p"), "/h/.varnox/plain/p"},
      {p.SessionMarker("p"), "/h/.varnox/plain/.varnox-active-p"},
      {p.SessionDEKPath("p"), "/h/.varnox/plain/.varnox-active-p.key"},
      {p.TrashDir(), "/h/.varnox/vault/.trash"},
      {p.exportsPath(), "/h/.varnox/control/exports.json"},
      {p.hashPath("p"), "/h/.varnox/hashes/p.hash.json"},
      {p.keysPath(), "/h/.varnox/keystore/keys.json"},
      {p.sealDir(), "/h/.varnox/seal"},
      {p.sealPriv(), "/h/.varnox/seal/seal.key"},
      {p.sealPub(), "/h/.varnox/seal/seal.pub"},
      {p.sealPassFile(), "/h/.varnox/seal/.pass"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

class HomeLayout : public testing::TempHome {};

TEST_F(HomeLayout, DefaultPathsFollowTheHomeRoot) {
  EXPECT_EQ(DefaultPaths().Vault, root_ + "/vault");
  unsetenv("VARNOX_ROOT");
  EXPECT_EQ(DefaultPaths().Root, home_ + "/.varnox");
}

TEST_F(HomeLayout, EnsureCreatesTheTopDirectoriesPrivate) {
  mode_t old = umask(0);
  auto s = NewPaths(root_).Ensure();
  umask(old);
  ASSERT_TRUE(s) << s.error().message();
  for (const char* d : {"", "/vault", "/plain", "/audit", "/control", "/quarantine", "/seal", "/keystore", "/gateway",
                        "/run", "/backups", "/hashes", "/logs"})
    EXPECT_EQ(ModeOf(root_ + d), 0700u) << d;
  // A second run over an existing home is fine.
  EXPECT_TRUE(NewPaths(root_).Ensure());
}

TEST_F(HomeLayout, EnsureStopsAtTheFirstCreationError) {
  MakeDir(root_);
  WriteTestFile(root_ + "/audit", "", 0600);  // in the way of the third directory
  auto s = NewPaths(root_).Ensure();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mkdir " + root_ + "/audit: Not a directory");
  EXPECT_EQ(ModeOf(root_ + "/plain"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/control"), mode_t(-1));
}

TEST_F(HomeLayout, TightensOnlyTheRootTopDirectoriesAndTheirFiles) {
  MakeDir(root_, 0755);
  for (const char* d : {"/vault", "/seal", "/audit"}) MakeDir(root_ + d, 0755);
  MakeDir(root_ + "/keystore", 0500);
  MakeDir(root_ + "/vault/p", 0755);
  MakeDir(root_ + "/vault/p/objects", 0775);
  WriteTestFile(root_ + "/master.vxk", "k", 0644);
  WriteTestFile(root_ + "/.vxve1-key", "k", 04744);
  WriteTestFile(root_ + "/seal/seal.key", "k", 0640);
  WriteTestFile(root_ + "/audit/vault.jsonl", "", 0600);
  WriteTestFile(root_ + "/vault/p/meta.json", "{}", 0644);
  WriteTestFile(root_ + "/vault/p/objects/x", "", 0666);
  WriteTestFile(base_ + "/outside", "", 0644);
  ASSERT_EQ(symlink((base_ + "/outside").c_str(), (root_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);

  NewPaths(root_).TightenExisting();

  struct Case {
    std::string path;
    mode_t want;
  } cases[] = {
      {root_, 0700},
      {root_ + "/vault", 0700},
      {root_ + "/seal", 0700},
      {root_ + "/keystore", 0500},  // no group or other bits: left alone
      {root_ + "/master.vxk", 0600},
      {root_ + "/.vxve1-key", 0700},  // set-id bits go with the group and other bits
      {root_ + "/seal/seal.key", 0600},
      {root_ + "/audit/vault.jsonl", 0600},
      {root_ + "/fifo", 0644},
      {base_ + "/outside", 0644},  // reached only through a link
      // Deeper entries keep their modes.
      {root_ + "/vault/p", 0755},
      {root_ + "/vault/p/objects", 0775},
      {root_ + "/vault/p/meta.json", 0644},
      {root_ + "/vault/p/objects/x", 0666},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeOf(c.path), c.want) << c.path;
}

TEST_F(HomeLayout, RootReachedThroughALinkIsTightenedWhereItLies) {
  std::string real = base_ + "/real-root";
  MakeDir(real, 0755);
  WriteTestFile(real + "/master.vxk", "k", 0644);
  ASSERT_EQ(symlink(real.c_str(), root_.c_str()), 0);
  EXPECT_TRUE(safeTightenRoot(root_));
  NewPaths(root_).TightenExisting();
  EXPECT_EQ(ModeOf(real), 0700u);
  EXPECT_EQ(ModeOf(real + "/master.vxk"), 0600u);
}

TEST_F(HomeLayout, UnsafeRootsAreNotTouched) {
  struct Case {
    const char* what;
    std::function<std::string()> make;  // returns the root to tighten
  } cases[] = {
      {"the home directory itself",
       [&] {
         chmod(home_.c_str(), 0755);
         return home_;
       }},
      {"a directory above home",
       [&] {
         chmod(base_.c_str(), 0755);
         return base_;
       }},
      {"the home directory through a link",
       [&] {
         chmod(home_.c_str(), 0755);
         std::string link = base_ + "/homelink";
         symlink(home_.c_str(), link.c_str());
         return link;
       }},
      {"a sticky directory",
       [&] {
         MakeDir(root_, 01755);
         return root_;
       }},
      {"a world-writable directory",
       [&] {
         MakeDir(root_, 0757);
         return root_;
       }},
  };
  for (const auto& c : cases) {
    std::string root = c.make();
    std::string file = root + "/master.vxk";
    WriteTestFile(file, "k", 0644);
    mode_t before = ModeOf(root);
    EXPECT_FALSE(safeTightenRoot(root)) << c.what;
    NewPaths(root).TightenExisting();
    EXPECT_EQ(ModeOf(file), 0644u) << c.what;
    EXPECT_EQ(ModeOf(root), before) << c.what;
    unlink(file.c_str());
    if (root == root_) rmdir(root_.c_str());
  }
}

TEST_F(HomeLayout, RootsThatAreTooHighOrMissingAreRefused) {
  for (const char* r : {"", "/", "/tmp", "/usr"}) EXPECT_FALSE(safeTightenRoot(r)) << r;
  EXPECT_FALSE(safeTightenRoot(root_));  // does not exist yet
  WriteTestFile(root_, "", 0600);
  EXPECT_FALSE(safeTightenRoot(root_));  // not a directory
}

TEST_F(HomeLayout, RootWithoutAKnownHomeIsJudgedByItsOwnRules) {
  MakeDir(root_, 0755);
  setenv("HOME", "", 1);
  EXPECT_TRUE(safeTightenRoot(root_));
}

TEST_F(HomeLayout, RootOwnedByAnotherUserIsNotTouched) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  MakeDir(root_, 0755);
  WriteTestFile(root_ + "/master.vxk", "k", 0644);
  ASSERT_EQ(chown(root_.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(safeTightenRoot(root_));
  NewPaths(root_).TightenExisting();
  EXPECT_EQ(ModeOf(root_), 0755u);
  EXPECT_EQ(ModeOf(root_ + "/master.vxk"), 0644u);
}

}  // namespace
}  // namespace varnox::vault
