#include "agentconf/json_edit.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace varnox::agentconf {
namespace {

struct SetCase {
  const char* name;
  std::string doc;
  JsonPath path;
  std::string value;  // a string value (jsonSetPath), or raw when raw is set
  bool raw;
  std::string want;
};

TEST(JsonEdit, SetPathCases) {
  const SetCase cases[] = {
      {"empty object gets nested env",
       "{}",
       {"env", "ANTHROPIC_BASE_URL"},
       "http://127.0.0.1:9999",
       false,
       "{\n\"env\": {\n  \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:9999\"\n}}"},
      {"four-space insert shifts continuation lines",
       "{\n    \"a\": 1\n}\n",
       {"p"},
       "{\n  \"x\": 1,\n\n  \"y\": 2\n}",
       true,
       "{\n    \"a\": 1,\n    \"p\": {\n      \"x\": 1,\n    \n      \"y\": 2\n    }\n}\n"},
      {"multi-line value replaced as given",
       "{\n    \"p\": {\n        \"old\": true\n    },\n    \"q\": 1\n}",
       {"p"},
       "{\n  \"new\": 1\n}",
       true,
       "{\n    \"p\": {\n  \"new\": 1\n},\n    \"q\": 1\n}"},
      {"value on the next line", "{\"a\":\n      \"old\", \"b\": 2}", {"a"}, "new", false, "{\"a\":\"new\", \"b\": 2}"},
      {"blanks after the colon stay", "{\"a\": \t  \n  1}", {"a"}, "2", true, "{\"a\": \t  2}"},
      {"duplicate key: first one edited", "{\"k\": 1, \"k\": 2}", {"k"}, "3", true, "{\"k\": 3, \"k\": 2}"},
      {"array index path",
       "{\"m\": [{\"id\": \"a\"}, {\"id\": \"b\"}]}",
       {"m", "#1", "id"},
       "z",
       false,
       "{\"m\": [{\"id\": \"a\"}, {\"id\": \"z\"}]}"},
      {"plus sign after #", "[1, 2]", {"#+1"}, "9", true, "[1, 9]"},
      {"CRLF kept outside the insert",
       "{\r\n  \"a\": 1\r\n}\r\n",
       {"b"},
       "x",
       false,
       "{\r\n  \"a\": 1,\n  \"b\": \"x\"\r\n}\r\n"},
      {"trailing comma reused", "{\n  \"a\": 1,\n}", {"b"}, "2", true, "{\n  \"a\": 1,\n  \"b\": 2\n}"},
      {"escaped key matches decoded", "{\"\\u0061\": 1}", {"a"}, "2", true, "{\"\\u0061\": 2}"},
      {"html characters escaped in the value", "{}", {"u"}, "<a&b>", false, "{\n\"u\": \"\\u003ca\\u0026b\\u003e\"}"},
      {"comment in an off-path value kept",
       "{\"o\": {/* note */ \"x\": 1}, \"a\": 1}",
       {"a"},
       "2",
       true,
       "{\"o\": {/* note */ \"x\": 1}, \"a\": 2}"},
      {"empty path returns the document", "{ }", {}, "1", true, "{ }"},
  };
  for (const auto& c : cases) {
    auto got = c.raw ? jsonSetPathRaw(c.doc, c.path, c.value) : jsonSetPath(c.doc, c.path, c.value);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(JsonEdit, Errors) {
  struct Case {
    std::string doc;
    JsonPath path;
    std::string want;
  } cases[] = {
      {"[1, 2]", {"#3"}, "agentconf: 数组下标越界: #3（共 2 项）"},
      {"{\"a\": [1, 2]}", {"a", "#3", "x"}, "agentconf: 数组下标越界: #3（共 2 项）"},
      {"{}", {"models", "#0", "url"}, "agentconf: 数组下标越界: #0（共 0 项）"},
      {"{// c\n\"a\": 1}", {"a"}, "agentconf: JSON 键必须是字符串"},
      {"{\"a\": 1 // c\n}", {"a"}, "agentconf: JSON 对象成员分隔异常"},
      {"[1 /* c */]", {"#0"}, "agentconf: JSON 数组元素分隔异常"},
      {"{\"a\": \"x\"}", {"a", "b"}, "agentconf: 期望 JSON 对象"},
      {"[]", {"a"}, "agentconf: 期望 JSON 对象"},
      {"{\"a\" 1}", {"a"}, "agentconf: JSON 成员缺冒号"},
      {"{\"a\": ", {"a"}, "agentconf: JSON 意外结束"},
      {"{\"a\": {\"b\": 1}", {"z"}, "agentconf: JSON 对象成员分隔异常"},
      {"{\"a\": 1,  ", {"z"}, "agentconf: JSON 对象未闭合"},
      {"{\"a\": {\"b\": 1", {"z"}, "agentconf: JSON 值未闭合"},
      {"{\"a\": \"b", {"z"}, "agentconf: JSON 字符串未闭合"},
      {"{\"a\": ,}", {"z"}, "agentconf: JSON 值无法解析"},
      {"[1,", {"#0"}, "agentconf: JSON 数组未闭合"},
      {"1", {"a"}, "agentconf: 期望 JSON 对象"},
      {"{\"\\x\": 1}", {"a"}, "agentconf: JSON 键解析失败: "},
  };
  for (const auto& c : cases) {
    auto got = jsonSetPath(c.doc, c.path, "v");
    ASSERT_FALSE(got) << c.doc;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.doc << ": " << got.error().message();
  }
}

TEST(JsonEdit, ArrayIndexSegments) {
  struct Case {
    std::string seg;
    size_t n;
    bool ok;
  } cases[] = {{"#0", 0, true},   {"#12", 12, true}, {"#+3", 3, true},
               {"#-1", 0, false}, {"#", 0, false},   {"#a", 0, false},
               {"3", 0, false},   {"#1 ", 0, false}, {"#99999999999999999999", 0, false}};
  for (const auto& c : cases) {
    auto [n, ok] = arrayIndex(c.seg);
    EXPECT_EQ(ok, c.ok) << c.seg;
    if (c.ok) {
      EXPECT_EQ(n, c.n) << c.seg;
    }
  }
}

TEST(JsonEdit, AppendArrayElement) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {"{\"x\": 1}", "{\"x\": 1,\n\"models\": [{\"id\": 1}]}"},
      {"{\"models\": []}", "{\"models\": [{\"id\": 1}]}"},
      {"{\"models\": [\n    {\"id\": 0}\n  ]}", "{\"models\": [\n    {\"id\": 0},\n    {\"id\": 1}\n  ]}"},
      {"{\"models\": [\n  {\"id\": 0},\n]}", "{\"models\": [\n  {\"id\": 0},\n  {\"id\": 1}\n]}"},
      {"{\"models\": [0], \"models\": []}", "{\"models\": [0,\n{\"id\": 1}], \"models\": []}"},
  };
  for (const auto& c : cases) {
    auto got = jsonAppendArrayElement(c.doc, "models", "{\"id\": 1}");
    ASSERT_TRUE(got) << c.doc << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.doc;
  }
  auto multi = jsonAppendArrayElement("{\"m\": [\n    1\n]}", "m", "{\n  \"a\": 1\n}");
  ASSERT_TRUE(multi);
  EXPECT_EQ(*multi, "{\"m\": [\n    1,\n    {\n      \"a\": 1\n    }\n]}");
  auto notArray = jsonAppendArrayElement("{\"models\": {}}", "models", "1");
  ASSERT_FALSE(notArray);
  EXPECT_EQ(notArray.error().message(), "agentconf: 期望 JSON 数组");
}

TEST(JsonEdit, MarshalNestedReindentsRaw) {
  auto got = jsonMarshalNested({"a", "b"}, "{\"k\":[1, {\"z\": \"<&>\"}], \"e\": {}, \"l\": []}");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            "{\n  \"a\": {\n    \"b\": {\n      \"k\": [\n        1,\n        {\n          \"z\": "
            "\"\\u003c\\u0026\\u003e\"\n        }\n      ],\n      \"e\": {},\n      \"l\": []\n    }\n  }\n}");
  EXPECT_FALSE(jsonMarshalNested({"a"}, "{bad"));
  EXPECT_EQ(jsonShiftLines("x", "  "), "x");
  EXPECT_EQ(jsonShiftLines("a\n\nb", "\t"), "a\n\t\n\tb");
}

TEST(JsonEdit, Lookups) {
  std::string doc =
      "{\"models\": [{\"id\": \"custom:a\", \"model\": \"m1\"}, {\"id\": 3}], \"k\": \"v\\n\", \"k\": \"w\"}";
  EXPECT_EQ(jsonGetStringPath(doc, {"models", "#0", "model"}), "m1");
  EXPECT_EQ(jsonGetStringPath(doc, {"models", "#1", "id"}), "");
  EXPECT_EQ(jsonGetStringPath(doc, {"models", "#2", "id"}), "");
  EXPECT_EQ(jsonGetStringPath(doc, {"k"}), "v\n");  // first of the duplicates
  EXPECT_EQ(jsonGetStringPath("{\"a\": /*c*/ \"x\"}", {"a"}), "");
  // The strict reader keeps the last duplicate, as the standard decoder into a map does.
  EXPECT_EQ(jsonTopString(doc, "k"), "w");
  EXPECT_EQ(jsonTopString("{\"a\": 1}", "a"), "");
  EXPECT_EQ(jsonTopString("{\"a\": \"x\"} junk", "a"), "");
  EXPECT_EQ(jsonTopString("[\"a\"]", "a"), "");

  auto arr = jsonArrayAt(doc, {"models"});
  ASSERT_TRUE(arr);
  ASSERT_EQ(arr->size(), 2u);
  EXPECT_EQ(doc.substr((*arr)[1].ValStart, (*arr)[1].ValEnd - (*arr)[1].ValStart), "{\"id\": 3}");
  auto missing = jsonArrayAt("{\"config\": {}}", {"config", "providerConfigRules", "providerRules"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "agentconf: 配置里没有 config.providerConfigRules.providerRules");
  auto top = jsonArrayAt(" [1, 2, 3]", {});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->size(), 3u);
}

TEST(JsonEdit, ValueScanner) {
  struct Case {
    std::string text;
    size_t end;
  } cases[] = {{" 12, 3", 3}, {"{\"a\": \"}\"}x", 10}, {"[1, [2, {3}]] ", 13}, {"\"a\\\"b\"", 6}, {"true}", 4},
               {"{]", 2}};
  for (const auto& c : cases) {
    jsonScanner s{c.text, 0};
    auto e = s.valueEnd();
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(*e, c.end) << c.text;
    EXPECT_EQ(s.pos, c.end);
  }
}

// Strict documents: a set that succeeds leaves a document that parses, holds the value and
// equals the original everywhere else.
TEST(JsonEdit, StrictOracle) {
  const std::string docs[] = {
      "{}",
      "{\n  \"env\": {\n    \"FOO\": \"bar\"\n  },\n  \"permissions\": {\"allow\": [\"Bash(ls)\"]}\n}\n",
      "{\r\n    \"a\": [1, 2],\r\n    \"env\": {}\r\n}",
      "{\"env\": {\"X\": 1,}}",
  };
  for (const auto& d : docs) {
    auto got = jsonSetPath(d, {"env", "ANTHROPIC_AUTH_TOKEN"}, "t\"<ok>");
    ASSERT_TRUE(got) << d;
    EXPECT_EQ(jsonGetStringPath(*got, {"env", "ANTHROPIC_AUTH_TOKEN"}), "t\"<ok>");
    if (d.find(",}") != std::string::npos) continue;  // the trailing comma stays: not strict
    auto before = nlohmann::json::parse(d);
    auto after = nlohmann::json::parse(*got);
    before["env"]["ANTHROPIC_AUTH_TOKEN"] = "t\"<ok>";
    EXPECT_EQ(after, before) << *got;
  }
}

}  // namespace
}  // namespace varnox::agentconf
