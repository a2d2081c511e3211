// The records' own words for a field they cannot read (one reader serves them all).
#include <gtest/gtest.h>

#include "vault/keys/key_registry_internal.h"
#include "vault/session/quarantine_container.h"
#include "vault/session/session.h"
#include "vault/store/merkle_internal.h"
#include "vault/store/meta.h"

namespace varnox::vault {
namespace {

constexpr const char* kNotString = "[json.exception.type_error.302] type must be string, but is number";

template <class R>
std::string Refusal(const Result<R>& r) {
  return r ? std::string("(accepted)") : r.error().message();
}

TEST(RecordFields, EachRecordWordsItsFaults) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Refusal(ParseMeta(R"({"id":1})")), std::string("vault: meta.json 字段 id 无效: ") + kNotString},
      {Refusal(ParseMeta(R"({"created_at":"soon"})")), R"(vault: meta.json 字段 created_at 时间无效: "soon")"},
      {Refusal(ParseSession(R"({"project":1})")), std::string("vault: 会话标记: ") + kNotString},
      {Refusal(ParseSession(R"({"expires_at":"soon"})")), "vault: 会话标记: expires_at 时间无效"},
      {Refusal(KeyMetaFromJson(Json::parse(R"({"name":1})"))),
       std::string("vault: keys.json 字段类型错误: ") + kNotString},
      {Refusal(KeyMetaFromJson(Json::parse(R"({"created_at":""})"))), "vault: keys.json created_at 无法解析: "},
      {Refusal(ParseModuleMerkle(R"({"root":1})")), std::string("vault: module merkle: ") + kNotString},
      {Refusal(QHeaderFromJson(Json::parse(R"({"reason":1})"))), "容器头字段 reason 不是字符串"},
      {Refusal(QHeaderFromJson(Json::parse(R"({"size":1.5})"))), "容器头字段 size 不是整数"},
      {Refusal(QHeaderFromJson(Json::parse(R"({"mtime":"soon"})"))), R"(容器头字段 mtime 不是 RFC 3339 时间: "soon")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

  // Absent, null and (where the record allows) empty fields keep their defaults.
  EXPECT_TRUE(ParseMeta(R"({"id":null,"created_at":""})"));
  EXPECT_TRUE(ParseSession(R"({"ttl":null,"started_at":""})"));
  EXPECT_TRUE(QHeaderFromJson(Json::parse(R"({"size":null,"mtime":""})")));
  EXPECT_TRUE(KeyMetaFromJson(Json::parse(R"({"version":null})")));
}

}  // namespace
}  // namespace varnox::vault
