#include "guardtext/guardtext.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace varnox::guardtext {
namespace {

TEST(GuardText, RuleBlockIsNineLinesUnderTheMarker) {
  std::string_view b = RuleBlock();
  EXPECT_TRUE(b.starts_with(kGuardMarker));
  EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 9);
  EXPECT_TRUE(b.ends_with("\n"));
}

TEST(GuardText, PagePiecesInOrder) {
  std::string ws = GuardPage("demo", "/w/plain/demo");
  size_t head = ws.find("# Varnox 文件边界（必读）\n\n");
  size_t proj = ws.find("- 项目：demo\n");
  size_t dir = ws.find("- 允许读写的目录：**仅** `/w/plain/demo`\n");
  size_t rule = ws.find("\n---\n\n");
  size_t block = ws.find(RuleBlock());
  ASSERT_EQ(head, 0u);
  ASSERT_NE(proj, std::string::npos);
  ASSERT_NE(dir, std::string::npos);
  EXPECT_LT(proj, dir);
  EXPECT_LT(dir, rule);
  EXPECT_LT(rule, block);
  EXPECT_TRUE(ws.ends_with(std::string(RuleBlock()) + "\n"));

  // A locked source folder's page names the project but no workspace directory.
  std::string src = GuardPage("demo");
  EXPECT_NE(src.find("- 项目：demo\n"), std::string::npos);
  EXPECT_EQ(src.find("允许读写的目录"), std::string::npos);
  EXPECT_EQ(GuardPage("").find("- 项目："), std::string::npos);
}

}  // namespace
}  // namespace varnox::guardtext
