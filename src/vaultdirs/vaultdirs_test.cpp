#include "vaultdirs/vaultdirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace varnox::vaultdirs {
namespace {

TEST(VaultDirs, TopListsRootThenTwelveInOrder) {
  auto top = Top("/h/.varnox/");
  ASSERT_EQ(top.size(), 13u);
  EXPECT_EQ(top[0], "/h/.varnox/");
  EXPECT_EQ(top[1], "/h/.varnox/vault");
  EXPECT_EQ(top[4], "/h/.varnox/control");
  EXPECT_EQ(top[12], "/h/.varnox/logs");
}

TEST(VaultDirs, ExistingKeepsOrderAndFollowsLinks) {
  char tmpl[] = "/tmp/vaultdirs-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  ASSERT_EQ(mkdir((root + "/audit").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/vault").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink("elsewhere", (root + "/logs").c_str()), 0);
  // A plain file under a top name is not a directory.
  FILE* f = std::fopen((root + "/seal").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);

  auto got = Existing(root);
  std::vector<std::string> want = {root, root + "/vault", root + "/audit", root + "/logs"};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(Existing(root + "/missing").empty());
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace varnox::vaultdirs
