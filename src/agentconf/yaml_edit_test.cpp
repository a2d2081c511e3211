#include "agentconf/yaml_edit.h"

#include <gtest/gtest.h>

#include "agentconf/oracle_test_util.h"

namespace varnox::agentconf {
namespace {

Lines L(std::string_view text) { return yamlSplit(text); }

TEST(YamlEdit, KeyNames) {
  struct Case {
    std::string line, key;
    bool ok;
  } cases[] = {{"a: 1", "a", true},           {"\"q k\": 1", "q k", true}, {"'x':", "x", true},
               {"- item: 1", "- item", true}, {"no colon", "", false},     {"\"\": 1", "", false},
               {"url: http://x", "url", true}};
  for (const auto& c : cases) {
    auto [k, ok] = yamlKeyName(c.line);
    EXPECT_EQ(ok, c.ok) << c.line;
    EXPECT_EQ(k, c.key) << c.line;
  }
}

TEST(YamlEdit, SetRecAppendsFourLines) {
  Lines in = L("a: 1\n");
  Lines got =
      yamlSetRecQ(in, 0, in.size(), {"custom_provider", "varnox", "options", "baseURL"}, "http://x/v1", 0, true);
  EXPECT_EQ(got, (Lines{"a: 1", "custom_provider:", "  varnox:", "    options:", "      baseURL: \"http://x/v1\""}));
}

TEST(YamlEdit, SetRecLandsAfterLastChild) {
  Lines in = L("top:\n  a: 1\n  b:\n    c: 2\n\n  # trailing note\nnext: 3\n");
  Lines got = yamlSetRecQ(in, 0, in.size(), {"top", "z"}, "v", 0, false);
  EXPECT_EQ(got, L("top:\n  a: 1\n  b:\n    c: 2\n\n  # trailing note\n  z: v\nnext: 3\n"));
}

TEST(YamlEdit, NestedOnlyKeyFoundAndCommentKept) {
  Lines in = L("section:\n  defaultModel: old   # the note  \nother: 1\n");
  Lines got = yamlSetRecQ(in, 0, in.size(), {"defaultModel"}, "new", 0, true);
  EXPECT_EQ(got[1], "  defaultModel: \"new\" # the note");
  EXPECT_EQ(yamlReplaceValueQ("defaultModel: \"a #b\"", "x"), "defaultModel: x");
  EXPECT_EQ(yamlReplaceValueQ("no colon here", "x"), "no colon here");
  EXPECT_EQ(yamlReplaceValueQ("  'k': v # c # d", "x"), "  'k': x # c # d");
}

TEST(YamlEdit, Scalars) {
  Lines lines =
      L("a: 'single ''q'''\nb: \"dq\\tx\"\nc: plain # note\nd:\n  e: 1\nf: \"bad\\q\"\ng: \"x #y\" # z\nh: # c\n");
  struct Case {
    YamlPath path;
    std::string want;
  } cases[] = {{{"a"}, "single ''q''"}, {{"b"}, "dq\tx"}, {{"c"}, "plain"},  {{"d"}, ""}, {{"d", "e"}, "1"},
               {{"f"}, "\"bad\\q\""},   {{"g"}, "x #y"},  {{"missing"}, ""}, {{"h"}, ""}};
  for (const auto& c : cases) EXPECT_EQ(yamlGetScalar(lines, c.path), c.want) << c.path.back();
}

TEST(YamlEdit, KeysUnder) {
  Lines lines =
      L("provider:\n  minimax:\n    models:\n      # note: not a key\n      \"MiniMax-M2\":\n        x: 1\n"
        "      MiniMax-M1:\n        y: 2\n  other: 1\n");
  EXPECT_EQ(yamlKeysUnder(lines, {"provider", "minimax", "models"}),
            (std::vector<std::string>{"MiniMax-M2", "MiniMax-M1"}));
  EXPECT_EQ(yamlFirstKeyUnder(lines, {"provider", "minimax", "models"}), "MiniMax-M2");
  EXPECT_EQ(yamlFirstKeyUnder(lines, {"provider", "nope"}), "");
}

TEST(YamlEdit, EnsurePath) {
  Lines got = yamlEnsurePath(L("a: 1\nx:\n  y: 2\n"), {"x", "z", "w"});
  EXPECT_EQ(got, L("a: 1\nx:\n  y: 2\n  z:\n    w:\n"));
  EXPECT_EQ(yamlEnsurePath(got, {"x", "z", "w"}), got);
}

TEST(YamlEdit, CopyBlockReindents) {
  // Children indented by 4 under a parent at 0 land at 4 under the new key at 2.
  Lines in = L("src:\n    m1:\n        k: v\n    m2: {}\ndst:\n  name: x\n");
  Lines got = yamlCopyBlock(in, {"src"}, {"dst", "models"});
  EXPECT_EQ(
      got,
      L("src:\n    m1:\n        k: v\n    m2: {}\ndst:\n  name: x\n  models:\n    m1:\n        k: v\n    m2: {}\n"));
  // A second copy replaces the first.
  EXPECT_EQ(yamlCopyBlock(got, {"src"}, {"dst", "models"}), got);
  // Missing or empty source: unchanged.
  EXPECT_EQ(yamlCopyBlock(in, {"nope"}, {"dst", "models"}), in);
  EXPECT_EQ(yamlCopyBlock(L("src:\nb: 1\n"), {"src"}, {"dst", "models"}), L("src:\nb: 1\n"));
}

TEST(YamlEdit, IndentCheck) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"a:\n  b: 1\n", true},    {"a: 1\nb:\n\n  # c\n  c: 1\n", true},
               {"a:\n    b: 1\n", false}, {"a:\n- x\nb:\n   c: 1\n", false},
               {"a: {}\n", true},         {"", true}};
  for (const auto& c : cases) EXPECT_EQ(bool(yamlCheckIndent(L(c.text))), c.ok) << c.text;
  auto err = yamlCheckIndent(L("a:\n    b: 1\n"));
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("agentconf: ")) << err.error().message();
}

TEST(YamlEdit, OpenPath) {
  auto got = yamlOpenPath(L("cp: {}  # mine\nx: 1\n"), {"cp", "varnox"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, L("cp: # mine\nx: 1\n"));
  got = yamlOpenPath(L("cp:\n  varnox: ~\n"), {"cp", "varnox"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, L("cp:\n  varnox:\n"));
  got = yamlOpenPath(L("cp: null\n"), {"cp"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, L("cp:\n"));
  auto bad = yamlOpenPath(L("cp: {varnox: 1}\n"), {"cp", "varnox"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("agentconf: ")) << bad.error().message();
}

// PyYAML reads the edited file as the original with exactly the edited keys changed.
TEST(YamlEdit, Oracle) {
  std::string in =
      "# MiniMax\r\nprovider:\r\n  minimax:\r\n    models:\r\n      \"MiniMax-M2\":   # main\r\n"
      "        context: 200000\r\n\r\n      MiniMax-M1:\r\n        context: 1000\r\n"
      "defaultModel: minimax/MiniMax-M2 # chosen\r\nui:\r\n  theme: dark";
  Lines l = yamlSplit(in);
  l = yamlEnsurePath(l, {"custom_provider", "varnox"});
  l = yamlSetRecQ(l, 0, l.size(), {"custom_provider", "varnox", "name"}, "Var\"nox\\", 0, true);
  l = yamlSetRecQ(l, 0, l.size(), {"custom_provider", "varnox", "options", "authMode"}, "api-key", 0, false);
  l = yamlCopyBlock(l, {"provider", "minimax", "models"}, {"custom_provider", "varnox", "models"});
  l = yamlSetRecQ(l, 0, l.size(), {"defaultModel"}, "custom_provider:varnox/MiniMax-M2", 0, true);
  std::string out = tomlJoin(l);
  auto want = testing::YamlOracle(in);
  want["defaultModel"] = "custom_provider:varnox/MiniMax-M2";
  want["custom_provider"]["varnox"] = {{"name", "Var\"nox\\"},
                                       {"options", {{"authMode", "api-key"}}},
                                       {"models", want["provider"]["minimax"]["models"]}};
  EXPECT_EQ(testing::YamlOracle(out), want) << out;
}

}  // namespace
}  // namespace varnox::agentconf
