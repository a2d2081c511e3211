#include <filesystem>

#include "audit/audit.h"
#include "audit/internal.h"
#include "audit/test_util.h"
#include "base/timefmt.h"

namespace varnox::audit {
namespace {

using testing::StreamTest;

TEST(AnchorPath, Names) {
  struct Case {
    std::string stream, want;
  };
  const Case cases[] = {
      {"/h/audit/agent.jsonl", "/h/audit/agent.anchor"},
      {"/h/audit/events.log", "/h/audit/events.log.anchor"},
      {"vault.jsonl.bak", "vault.jsonl.bak.anchor"},
      {".jsonl", ".anchor"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnchorPath(c.stream), c.want) << c.stream;
}

class AnchorTest : public StreamTest {
 protected:
  void AppendN(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(Append(stream_, Json{{"event", "e"}, {"i", i}}));
  }
  Anchor Stored() {
    auto a = ReadAnchor(stream_);
    EXPECT_TRUE(a && *a);
    return a && *a ? **a : Anchor{};
  }
  std::string HashAt(size_t i) { return Json::parse(Lines(stream_)[i])["hash"]; }
};

TEST_F(AnchorTest, FollowsAppends) {
  AppendN(3);
  Anchor a = Stored();
  EXPECT_EQ(a.lines, 3);
  EXPECT_EQ(a.first_hash, HashAt(0));
  EXPECT_EQ(a.last_hash, HashAt(2));
  EXPECT_EQ(a.size, static_cast<int64_t>(std::filesystem::file_size(stream_)));
  EXPECT_TRUE(ParseRFC3339(a.updated_at));
  EXPECT_EQ(a.updated_at.size(), 20u);  // to the second
  auto check = VerifyAnchor(stream_);
  EXPECT_FALSE(check.mismatch) << check.reason;

  // Layout on disk: two-space indentation, keys in their fixed order.
  std::string text = Read(AnchorPath(stream_));
  EXPECT_EQ(text.substr(0, 18), "{\n  \"first_hash\": ");
  EXPECT_LT(text.find("\"lines\""), text.find("\"last_hash\""));
  EXPECT_LT(text.find("\"size\""), text.find("\"updated_at\""));
  for (auto& e : std::filesystem::directory_iterator(dir_ / "audit")) {
    auto name = e.path().filename().string();
    EXPECT_TRUE(name == "vault.jsonl" || name == "vault.anchor") << name;
  }
}

TEST_F(AnchorTest, ReadAnchorErrors) {
  auto none = ReadAnchor(stream_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::filesystem::create_directories(dir_ / "audit");
  for (const char* bad : {"not json", R"({"lines":"3"})", "[]"}) {
    Write(AnchorPath(stream_), bad);
    EXPECT_FALSE(ReadAnchor(stream_)) << bad;
    EXPECT_FALSE(VerifyAnchor(stream_).mismatch) << bad;
  }
}

TEST_F(AnchorTest, UnchainedStreamGetsNoAnchor) {
  std::filesystem::create_directories(dir_ / "audit");
  WriteLines(stream_, {"plain", R"({"event":"x"})"});
  EXPECT_TRUE(RefreshAnchor(stream_));
  EXPECT_FALSE(std::filesystem::exists(AnchorPath(stream_)));
  EXPECT_FALSE(RefreshAnchor((dir_ / "missing.jsonl").string()));
}

TEST_F(AnchorTest, ChangesBehindTheWriterStayVisible) {
  AppendN(3);
  const Anchor before = Stored();
  const auto good = Lines(stream_);

  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool mismatch, head_lost;
    std::string reason;
  };
  const std::string n = std::to_string(good.size());
  const Case cases[] = {
      {"intact", good, false, false, ""},
      {"head cut", {good[1], good[2]}, true, true, "链头与锚点不符：头部被截断或整条链被替换"},
      {"chain replaced", {"plain"}, true, false, "文件已无上链行，但锚点记录过链头"},
      {"tail cut", {good[0], good[1]}, true, true, "行数少于锚点记录（曾 3 行，现 2 行）"},
      {"tail rewritten",
       {good[0], good[1], good[1]},
       true,
       false,
       "链尾与锚点不符：尾部被改写，或存在未入锚点的外部追加"},
      {"line added by hand",
       {good[0], good[1], good[2], "manual"},
       true,
       false,
       "文件大小与锚点不符（曾 " + std::to_string(before.size) + " 字节，现 " + std::to_string(before.size + 7) +
           " 字节）"},
  };
  for (const auto& c : cases) {
    WriteLines(stream_, c.lines);
    auto got = VerifyAnchor(stream_);
    EXPECT_EQ(got.mismatch, c.mismatch) << c.name;
    EXPECT_EQ(got.head_lost, c.head_lost) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }

  // An append after a hand-made line leaves the anchor as it was.
  ASSERT_TRUE(Append(stream_, Json{{"event", "after"}}));
  Anchor after = Stored();
  EXPECT_EQ(after.lines, before.lines);
  EXPECT_EQ(after.last_hash, before.last_hash);
  EXPECT_EQ(after.size, before.size);
  EXPECT_EQ(VerifyAnchor(stream_).reason, "链尾与锚点不符：尾部被改写，或存在未入锚点的外部追加");
  auto err = refreshAnchorAfterAppend(stream_, "h", 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "audit: 锚点前后大小不符，保留旧锚点不刷新（疑似外部改写/截断）");
}

TEST_F(AnchorTest, RefreshKeepsAnchorForFifteenNewLines) {
  AppendN(2);
  const Anchor before = Stored();
  for (int i = 0; i < 15; ++i) AppendRaw(stream_, "extra\n");
  ASSERT_TRUE(RefreshAnchor(stream_));
  EXPECT_EQ(Stored().lines, before.lines);
  AppendRaw(stream_, "extra\n");
  ASSERT_TRUE(RefreshAnchor(stream_));
  Anchor now = Stored();
  EXPECT_EQ(now.lines, before.lines + 16);
  EXPECT_EQ(now.size, static_cast<int64_t>(std::filesystem::file_size(stream_)));
  EXPECT_FALSE(VerifyAnchor(stream_).mismatch);
}

TEST_F(AnchorTest, ZeroSizeIsLeftOut) {
  std::filesystem::create_directories(dir_ / "audit");
  ASSERT_TRUE(writeAnchor(AnchorPath(stream_), "f", 1, "l", 0));
  std::string text = Read(AnchorPath(stream_));
  EXPECT_EQ(text.find("\"size\""), std::string::npos) << text;
  EXPECT_EQ(text.back(), '}');
  Anchor a = Stored();
  EXPECT_EQ(a.first_hash, "f");
  EXPECT_EQ(a.size, 0);
  // An anchor without a size is rebuilt by the next append.
  AppendN(1);
  EXPECT_EQ(Stored().first_hash, HashAt(0));
}

}  // namespace
}  // namespace varnox::audit
