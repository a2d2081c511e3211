#include "base/filepath.h"

#include <gtest/gtest.h>

namespace varnox::filepath {
namespace {

TEST(FilePath, CleanMatchesLexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/../../b", "../b"},
      {"/../a", "/a"},
      {"../..", "../.."},
      {"a/b/..", "a"},
      {"./", "."},
      {"/a/b/../../..", "/"},
      {"abc/./../def", "def"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(FilePath, JoinBaseDir) {
  EXPECT_EQ(Join({"/r", "vault"}), "/r/vault");
  EXPECT_EQ(Join({"/r/", "", "a/../b"}), "/r/b");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "x"}), "x");
  EXPECT_EQ(Base("a/b/"), "b");
  EXPECT_EQ(Base("///"), "/");
  EXPECT_EQ(Base(""), ".");
  EXPECT_EQ(Dir("a/b"), "a");
  EXPECT_EQ(Dir("b"), ".");
  EXPECT_EQ(Dir("/b"), "/");
}

TEST(FilePath, Rel) {
  struct Case {
    const char* base;
    const char* targ;
    std::optional<std::string> want;
  } cases[] = {
      {"/a/b", "/a/b", "."},     {"/a/b", "/a", ".."},          {"/a/b/c", "/a", "../.."},
      {"/a", "/a/b/c", "b/c"},   {"/a/x", "/b/y", "../../b/y"}, {"/", "/a", "a"},
      {"a", "/a", std::nullopt}, {"..", "a", std::nullopt},     {"a/b", "a/c", "../c"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rel(c.base, c.targ), c.want) << c.base << " " << c.targ;
}

}  // namespace
}  // namespace varnox::filepath
