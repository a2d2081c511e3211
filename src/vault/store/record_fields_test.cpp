// The records' own words for a field they cannot read (one reader serves them all).
#include <gtest/gtest.h>

#include "base/strfmt.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/session/quarantine_container.h"
#include "vault/session/session.h"
#include "vault/store/manifest_internal.h"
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

std::string Fields(const Meta& m) {
  std::string out =
      Sprintf("%s|%s|%s|%s|%s|%d|%d|%s|%d|%d|%v|%v|", m.Format, m.ID, m.SourceDir, RFC3339NanoUTC(m.CreatedAt),
              RFC3339NanoUTC(m.UpdatedAt), m.FileCount, m.BytesPlain, m.VaultHash + "|" + m.KeyID, m.KeyVersion,
              static_cast<int64_t>(m.ContentHash.size()), m.SecretPaths, m.Modules);
  for (const auto& [k, v] : m.ContentHash) out += k + "=" + v + ";";
  return out;
}

std::string Fields(const Manifest& m) {
  std::string out;
  for (const auto& e : m.Files)
    out += Sprintf("%s|%s|%d|%s|%d|%v;", e.Path, e.Module, e.Size, e.SM3, static_cast<int64_t>(e.Mode), e.Secret);
  return out;
}

// Whatever the quick reader takes, the tree reads to the same record; the record's reader
// says what the tree says.
template <class R>
void ExpectSameRecord(const std::string& t, bool (*quick)(std::string_view, R&), Result<R> (*tree)(std::string_view),
                      Result<R> (*parse)(std::string_view)) {
  R q;
  bool took = quick(t, q);
  auto viaTree = tree(t);
  auto got = parse(t);
  EXPECT_EQ(Refusal(got), Refusal(viaTree)) << t;
  if (!took) return;
  ASSERT_TRUE(viaTree) << t << ": " << viaTree.error().message();
  EXPECT_EQ(Fields(q), Fields(*viaTree)) << t;
  EXPECT_EQ(Fields(*got), Fields(*viaTree)) << t;
}

// meta.json and the manifest are read straight into their fields when they have the form
// written here; whatever that reader takes, the tree reads to the same record, and the
// written forms (indented and compact, with escapes and non-ASCII paths) always take it.
TEST(RecordFields, QuickReadersAgreeWithTheTree) {
  Meta m;
  m.ID = "p";
  m.SourceDir = "/src/p \"x\"";
  m.CreatedAt = *ParseRFC3339("2026-01-02T03:04:05.123456789Z");
  m.UpdatedAt = *ParseRFC3339("2026-01-03T03:04:05Z");
  m.FileCount = 3;
  m.BytesPlain = 1234567890123;
  m.SecretPaths = {".env"};
  m.Modules = {"(root)", "lib"};
  m.ContentHash = {{"lib/a<b>&c.txt", "00ff"}, {"lib/\xe4\xb8\xad\xe6\x96\x87.txt", "11"}, {"x\\y\n\t", "22"}};
  m.VaultHash = "abc";
  m.KeyID = "dek-p";
  m.KeyVersion = 2;
  Manifest man;
  man.Files = {{.Path = "lib/a<b>&c.txt", .Module = "lib", .Size = 4096, .SM3 = "00ff", .Mode = 0755, .Secret = true},
               {.Path = "\xe4\xb8\xad", .Module = "(root)", .Size = 0, .SM3 = "11", .Mode = 0, .Secret = false}};
  const std::string written[] = {JsonRecord(MetaJson(m)), JsonCompact(MetaJson(m)), JsonRecord(MetaJson(Meta{}))};
  const std::string writtenMan[] = {JsonCompact(ManifestJson(man)), JsonRecord(ManifestJson(man)),
                                    JsonCompact(ManifestJson(Manifest{}))};
  for (const auto& t : written) {
    Meta q;
    EXPECT_TRUE(readMetaQuick(t, q)) << t;
  }
  for (const auto& t : writtenMan) {
    Manifest q;
    EXPECT_TRUE(readManifestQuick(t, q)) << t;
  }

  const std::string metaTexts[] = {
      written[0],
      written[1],
      "{}",
      R"({"format":null,"id":"p","created_at":"","file_count":-5,"modules":[],"content_hashes":{}})",
      R"({"content_hashes":{"b":"2","a":"1","b":"3"}})",  // out of order, repeated: last value
      R"({"id":"p","id":"q"})",                           // repeated field: the tree decides
      R"({"id":"p","extra":1})",
      R"({"file_count":1.5})",
      R"({"file_count":true})",
      R"({"content_hashes":{"a":1}})",
      R"({"content_hashes":[]})",
      R"({"modules":["a",null]})",
      R"({"created_at":"soon"})",
      R"({"id":"\u00e9\ud83d\ude00"})",
      R"( { "id" : "p" } )",
      R"({"id":"p"} x)",
  };
  for (const auto& t : metaTexts) {
    ExpectSameRecord<Meta>(
        t, [](std::string_view text, Meta& m) { return readMetaQuick(text, m); }, parseMetaTree, ParseMeta);
    // Status's read: the same record (or refusal) but the hashes.
    auto some = ParseMetaWithoutHashes(t), all = ParseMeta(t);
    EXPECT_EQ(Refusal(some), Refusal(all)) << t;
    if (!all) continue;
    all->ContentHash.clear();
    EXPECT_EQ(Fields(*some), Fields(*all)) << t;
  }

  const std::string manTexts[] = {
      writtenMan[0],
      writtenMan[1],
      "{}",
      R"({"files":[]})",
      R"({"files":[{}]})",
      R"({"files":null})",
      R"({"files":[{"path":null,"size":-1,"mode":-1,"secret":false}]})",
      R"({"files":[{"mode":4294967297}]})",
      R"({"files":[{"path":"a","path":"b"}]})",
      R"({"files":[{"path":"a","other":1}]})",
      R"({"files":[{"secret":1}]})",
      R"({"files":[{"size":"1"}]})",
      R"({"files":[1]})",
      R"({"files":[],"more":1})",
      R"({"files":[{"size":1e3}]})",
  };
  for (const auto& t : manTexts) ExpectSameRecord<Manifest>(t, readManifestQuick, parseManifestTree, ParseManifest);
}

}  // namespace
}  // namespace varnox::vault
