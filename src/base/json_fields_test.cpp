#include "base/json_fields.h"

#include <gtest/gtest.h>

#include "base/strfmt.h"

namespace varnox {
namespace {

Error Words(const FieldFault& f) {
  if (f.kind == FieldFault::Kind::kTime) return Error(Sprintf("time %s %q", f.key, f.text));
  return Error(Sprintf("type %s %s", f.key, f.expected));
}

struct Record {
  std::string name = "default";
  int64_t count = 7;
  bool on = true;
  TimePoint at{};
};

Status ReadRecord(const char* text, Record& r, bool emptyTimeIsFault = false) {
  Json j = Json::parse(text);
  FieldReader f(j, Words, emptyTimeIsFault);
  f.Read("name", r.name).Read("count", r.count).Read("on", r.on).Time("at", r.at);
  return f.status();
}

TEST(FieldReader, AbsentAndNullKeepTheDefaults) {
  for (const char* text : {"{}", R"({"name":null,"count":null,"on":null,"at":null})", R"({"at":""})"}) {
    Record r;
    ASSERT_TRUE(ReadRecord(text, r)) << text;
    EXPECT_EQ(r.name, "default");
    EXPECT_EQ(r.count, 7);
    EXPECT_TRUE(r.on);
    EXPECT_EQ(r.at, TimePoint{});
  }
  Record r;
  ASSERT_TRUE(ReadRecord(R"({"name":"n","count":3,"on":false,"at":"2026-01-02T03:04:05Z"})", r));
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.count, 3);
  EXPECT_FALSE(r.on);
  EXPECT_EQ(RFC3339UTC(r.at), "2026-01-02T03:04:05Z");
}

TEST(FieldReader, FirstFaultIsWordedByTheRecord) {
  struct Case {
    const char* text;
    bool emptyTimeIsFault;
    const char* want;
  } cases[] = {
      {R"({"name":1})", false, "type name string"},
      {R"({"on":"yes"})", false, "type on boolean"},
      {R"({"count":"3"})", false, "type count integer"},
      {R"({"at":5})", false, "type at string"},
      {R"({"at":"yesterday"})", false, R"(time at "yesterday")"},
      {R"({"at":""})", true, R"(time at "")"},
      {R"({"name":1,"on":"x"})", false, "type name string"},  // reading stops at the first
  };
  for (const auto& c : cases) {
    Record r;
    auto st = ReadRecord(c.text, r, c.emptyTimeIsFault);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message(), c.want) << c.text;
  }
}

TEST(FieldReader, IntegerRefusesFractionsAndBooleans) {
  for (const char* text : {R"({"n":1.5})", R"({"n":true})", R"({"n":"1"})"}) {
    Json j = Json::parse(text);
    int64_t n = 0;
    FieldReader f(j, Words);
    EXPECT_FALSE(f.Integer("n", n).ok()) << text;
  }
  Json j = Json::parse(R"({"n":-4})");
  int64_t n = 0;
  FieldReader f(j, Words);
  EXPECT_TRUE(f.Integer("n", n).ok());
  EXPECT_EQ(n, -4);
}

}  // namespace
}  // namespace varnox
