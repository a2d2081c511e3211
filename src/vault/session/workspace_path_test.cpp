#include "vault/session/workspace_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "vault/home/home_test_util.h"

namespace varnox::vault {
namespace {

TEST(PathUnder, IsLexical) {
  struct Case {
    const char* dir;
    const char* path;
    bool want;
  } cases[] = {
      {"/w", "/w", true}, {"/w/", "/w/a/../b", true}, {"/w", "/wx", false}, {"/w", "/w/../x", false},
      {"/", "/", true},   {"/", "/a", false},         {"w", "w/a", true},   {"/w/a/..", "/w/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pathUnder(c.dir, c.path), c.want) << c.dir << " " << c.path;
}

TEST(SafeWorkspacePath, JoinsOrRefuses) {
  struct Case {
    std::string rel;
    std::string want;  // joined path, or the error text
    bool ok;
  } cases[] = {
      {"a/../b", "/ws/b", true},
      {"src/main.c", "/ws/src/main.c", true},
      {"./x", "/ws/x", true},
      {"", "vault: 路径不得为空", false},
      {std::string("a\0b", 3), "vault: 路径含非法字符", false},
      {"/etc/passwd", "vault: 工作区路径必须为相对路径", false},
      {"a/../../b", "vault: 工作区路径越界", false},
      {".", "vault: 工作区路径越界", false},
      {"..", "vault: 工作区路径越界", false},
  };
  for (const auto& c : cases) {
    auto got = SafeWorkspacePath("/ws", c.rel);
    if (c.ok) {
      ASSERT_TRUE(got) << c.rel;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().message(), c.want) << c.rel;
    }
  }
}

class WriteTarget : public testing::TempHome {};

TEST_F(WriteTarget, RefusesEscapesLinksAndUnresolvableParents) {
  std::string ws = base_ + "/ws";
  testing::MakeDir(ws);
  testing::MakeDir(ws + "/src");
  testing::MakeDir(base_ + "/outside");
  ASSERT_EQ(symlink((base_ + "/outside").c_str(), (ws + "/out").c_str()), 0);
  testing::WriteTestFile(base_ + "/outside/f", "", 0600);
  ASSERT_EQ(symlink((base_ + "/outside/f").c_str(), (ws + "/src/link").c_str()), 0);
  // A workspace reached through a link is judged where it lies.
  std::string ws_link = base_ + "/ws-link";
  ASSERT_EQ(symlink(ws.c_str(), ws_link.c_str()), 0);

  EXPECT_TRUE(CheckWorkspaceWriteTarget(ws, ws + "/src/new.c"));
  EXPECT_TRUE(CheckWorkspaceWriteTarget(ws_link, ws_link + "/src/new.c"));
  EXPECT_TRUE(CheckWorkspaceWriteTarget(ws, ws + "/top.txt"));

  auto escape = CheckWorkspaceWriteTarget(ws, ws + "/out/f");
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(), "vault: 工作区路径经符号链接逃逸");

  auto link = CheckWorkspaceWriteTarget(ws, ws + "/src/link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(), "vault: 目标是符号链接，拒绝写入");

  auto missing = CheckWorkspaceWriteTarget(ws, ws + "/nodir/x.c");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("vault: 工作区路径不可解析: ")) << missing.error().message();
  ASSERT_EQ(missing.error().causes().size(), 1u);
}

}  // namespace
}  // namespace varnox::vault
