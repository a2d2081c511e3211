#include "agentconf/toml_edit.h"

#include <gtest/gtest.h>

#include "agentconf/oracle_test_util.h"

namespace varnox::agentconf {
namespace {

TEST(TomlEdit, SplitAndJoin) {
  struct Case {
    std::string text;
    Lines lines;
    std::string joined;
  } cases[] = {
      {"", {}, ""},
      {"a\r\nb\r\n", {"a", "b"}, "a\nb\n"},
      {"a\nb", {"a", "b"}, "a\nb\n"},
      {"a\n\n", {"a", ""}, "a\n\n"},
      {"a\rb\n", {"a\rb"}, "a\rb\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tomlSplit(c.text), c.lines) << c.text;
    EXPECT_EQ(tomlJoin(tomlSplit(c.text)), c.joined) << c.text;
  }
}

TEST(TomlEdit, QuoteAndTableKey) {
  EXPECT_EQ(tomlQuote("a\t\n\r\"\\\x01\x7f中"), "\"a\\t\\n\\r\\\"\\\\\\u0001\\u007f中\"");
  EXPECT_EQ(tomlQuote(std::string("\xff", 1)), "\"\xEF\xBF\xBD\"");
  EXPECT_EQ(tomlTableKey("model_providers", "varnox"), "model_providers.varnox");
  EXPECT_EQ(tomlTableKey("models", "varnox/kimi-k2.5"), "models.\"varnox/kimi-k2.5\"");
  EXPECT_EQ(tomlTableKey("models", "a-b_C9"), "models.a-b_C9");
  EXPECT_EQ(tomlTableKey("models", ""), "models.\"\"");
}

TEST(TomlEdit, KeyMatchAndTopString) {
  struct Case {
    std::string line;
    bool match;
  } cases[] = {
      {"model = \"x\"", true},           {"  model=\"x\"", true},  {"model\t = 1", true},  {"# model = \"x\"", false},
      {"model_provider = \"v\"", false}, {"\"model\" = 1", false}, {"model.x = 1", false}, {"models = 1", false}};
  for (const auto& c : cases) EXPECT_EQ(tomlTopKeyMatch(c.line, "model"), c.match) << c.line;

  Lines lines = {"# model = \"commented\"",
                 "name = 'gpt-5'",
                 "model = \"a\\tb\"",
                 "n = 42",
                 "c = \"x\" # note",
                 "e =",
                 "[t]",
                 "late = \"no\""};
  EXPECT_EQ(tomlTopString(lines, "model"), "a\tb");
  EXPECT_EQ(tomlTopString(lines, "name"), "'gpt-5'");
  EXPECT_EQ(tomlTopString(lines, "n"), "42");
  EXPECT_EQ(tomlTopString(lines, "c"), "\"x\" # note");
  EXPECT_EQ(tomlTopString(lines, "e"), "");
  EXPECT_EQ(tomlTopString(lines, "late"), "");
}

TEST(TomlEdit, SetTopLevel) {
  struct Case {
    const char* name;
    Lines in;
    Lines want;
  } cases[] = {
      {"empty file", {}, {"model = \"m\""}},
      {"replaced in place, comment lost",
       {"a = 1", "model = \"old\" # c", "model = \"second\""},
       {"a = 1", "model = \"m\"", "model = \"second\""}},
      {"before the first header, no blank added",
       {"a = 1", "", "[t]", "model = \"in table\""},
       {"a = 1", "", "model = \"m\"", "[t]", "model = \"in table\""}},
      {"commented assignment ignored", {"# model = \"x\""}, {"# model = \"x\"", "model = \"m\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlSetTopLevel(c.in, "model", "m"), c.want) << c.name;
}

TEST(TomlEdit, SetTable) {
  std::vector<tomlEntry> entries = {{"name", "Varnox", false}, {"n", "[ \"x\" ]", true}};
  struct Case {
    const char* name;
    Lines in;
    Lines want;
  } cases[] = {
      {"empty file", {}, {"[p.v]", "name = \"Varnox\"", "n = [ \"x\" ]"}},
      {"appended after one empty line", {"a = 1"}, {"a = 1", "", "[p.v]", "name = \"Varnox\"", "n = [ \"x\" ]"}},
      {"whole old extent replaced",
       {"[p.v]", "name = \"old\"", "# c", "other = 1", "", "[q]", "x = 1"},
       {"[p.v]", "name = \"Varnox\"", "n = [ \"x\" ]", "[q]", "x = 1"}},
      {"header with blanks is another table",
       {"[ p.v ]", "name = \"old\""},
       {"[ p.v ]", "name = \"old\"", "", "[p.v]", "name = \"Varnox\"", "n = [ \"x\" ]"}},
      {"quoted parent is another table",
       {"[\"p\".v]"},
       {"[\"p\".v]", "", "[p.v]", "name = \"Varnox\"", "n = [ \"x\" ]"}},
      {"indented header found, table to end of file",
       {"a = 1", "  [p.v]  ", "z = 2"},
       {"a = 1", "[p.v]", "name = \"Varnox\"", "n = [ \"x\" ]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tomlSetTable(c.in, "p", "v", entries), c.want) << c.name;
}

TEST(TomlEdit, EmptyFileSequence) {
  Lines l = tomlSetTopLevel({}, "a", "1");
  l = tomlSetTable(l, "p", "v", {{"k", "v", false}});
  l = tomlSetTopLevel(l, "b", "2");
  EXPECT_EQ(tomlJoin(l), "a = \"1\"\n\nb = \"2\"\n[p.v]\nk = \"v\"\n");
  EXPECT_TRUE(tomlIsHeader(" [[arr]] "));
  EXPECT_FALSE(tomlIsHeader("[t] # c"));
  EXPECT_FALSE(tomlIsHeader(""));
}

// tomllib reads the edited file as the original with exactly the edited keys changed.
TEST(TomlEdit, Oracle) {
  std::string in =
      "# codex settings\r\nmodel = \"o3\" # pinned\r\napproval_policy = \"never\"\r\n\r\n"
      "[model_providers.varnox]\r\nname = \"old\"\r\nstale = true\r\n\r\n"
      "[profiles.fast]\r\nmodel = \"gpt-5-mini\"\r\n[mcp_servers.fs]\r\nargs = [\"-y\", \"fs\"]";
  Lines l = tomlSetTopLevel(tomlSplit(in), "model_provider", "varnox");
  l = tomlSetTable(l, "model_providers", "varnox", {{"name", "Var\"nox\u0001", false}, {"n", "131072", true}});
  l = tomlSetTopLevel(l, "model", "gpt-5");
  auto want = testing::TomlOracle(in);
  want["model_provider"] = "varnox";
  want["model"] = "gpt-5";
  want["model_providers"]["varnox"] = {{"name", "Var\"nox\u0001"}, {"n", 131072}};
  EXPECT_EQ(testing::TomlOracle(tomlJoin(l)), want) << tomlJoin(l);
}

}  // namespace
}  // namespace varnox::agentconf
