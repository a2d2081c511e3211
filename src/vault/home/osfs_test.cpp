#include "vault/home/osfs_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_home.h"

namespace varnox::vault::osfs {
namespace {

namespace fs = std::filesystem;

// RemoveTree takes many files in many folders (on the pool) and the links among them, and
// never follows a link: what a link points to outside the tree stays.
TEST(RemoveTree, TakesEverythingAndFollowsNoLink) {
  testutil::TempDir tmp{"osfs-test"};
  fs::path tree = fs::path(tmp.path) / "tree", outside = fs::path(tmp.path) / "outside";
  fs::create_directories(outside / "sub");
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(outside / "sub" / "deep.txt") << "deep";
  for (int d = 0; d < 12; ++d) {
    fs::create_directories(tree / ("d" + std::to_string(d)) / "inner");
    for (int f = 0; f < 90; ++f)
      std::ofstream(tree / ("d" + std::to_string(d)) / (f % 3 ? "inner" : "") / ("f" + std::to_string(f))) << f;
  }
  fs::create_directory_symlink(outside, tree / "d0" / "to-outside");
  fs::create_directory_symlink(outside / "sub", tree / "d5" / "inner" / "to-sub");
  fs::create_symlink(outside / "keep.txt", tree / "to-file");
  ASSERT_TRUE(RemoveTree(tree.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "deep.txt"));
  // A link given as the tree itself is removed, not what it points to.
  fs::create_directory_symlink(outside, tree);
  ASSERT_TRUE(RemoveTree(tree.string()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_TRUE(fs::exists(outside / "sub" / "deep.txt"));
}

}  // namespace
}  // namespace varnox::vault::osfs
