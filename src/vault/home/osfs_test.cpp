#include "vault/home/osfs_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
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

// NoFollowTree opens what OpenNoFollowAt opens and fails as it fails: a link (to a file or
// as a folder on the way) and a FIFO are not regular files, a missing file names its path,
// and a folder swapped for a link after it was first opened leads into the folder that
// was opened, never through the link.
TEST(NoFollowTree, OpensAndRefusesAsTheWalkFromTheRoot) {
  testutil::TempDir tmp{"osfs-test"};
  fs::path root = fs::path(tmp.path) / "ws", outside = fs::path(tmp.path) / "outside";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(outside);
  std::ofstream(root / "top.txt") << "top";
  std::ofstream(root / "a" / "b" / "f.txt") << "f";
  std::ofstream(outside / "f.txt") << "outside";
  fs::create_symlink(outside / "f.txt", root / "a" / "link.txt");
  fs::create_directory_symlink(outside, root / "a" / "dirlink");
  ASSERT_EQ(mkfifo((root / "a" / "fifo").c_str(), 0600), 0);
  NoFollowTree tree(root.string());
  for (std::string rel : {"top.txt", "a/b/f.txt", "a/link.txt", "a/dirlink/f.txt", "a/fifo", "a/missing", "a/b",
                          "a/../top.txt", "nope/f.txt"}) {
    auto want = OpenNoFollowAt(root.string(), rel);
    auto got = tree.Open(rel);
    ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << rel;
    if (want) {
      EXPECT_EQ(got->st.st_ino, want->st.st_ino) << rel;
      EXPECT_EQ(got->path, want->path) << rel;
    } else {
      EXPECT_EQ(got.error().message(), want.error().message()) << rel;
    }
  }
  // The folder a/b, opened above, is moved away and a link to outside takes its name.
  fs::rename(root / "a" / "b", root / "a" / "moved");
  fs::create_directory_symlink(outside, root / "a" / "b");
  auto again = tree.Open("a/b/f.txt");
  ASSERT_TRUE(again);
  char c = 0;
  ASSERT_EQ(pread(again->fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'f');
  EXPECT_FALSE(NoFollowTree(root.string()).Open("a/b/f.txt"));
}

}  // namespace
}  // namespace varnox::vault::osfs
