#include "vault/session/quarantine_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "platform/process.h"
#include "vault/home/home_test_util.h"
#include "vxve1/vxve1.h"
#include "vxve1/vxve1_testing.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnox::vault {
namespace {

using testing::EntryNames;
using testing::ModeOf;
using testing::ReadTestFile;
using testing::TempHome;
using testing::WriteTestFile;

std::string Be32(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

class QuarantineContainerTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    vxve1::ForgetKeyForTest();
    batch_ = root_ + "/quarantine/plain-copies-20260101-000000";
    src_ = base_ + "/notes.txt";
  }
  void TearDown() override {
    vxve1::ForgetKeyForTest();
    TempHome::TearDown();
  }
  std::string batch_, src_;
};

TEST_F(QuarantineContainerTest, SealsReadsBackAndRemovesTheFile) {
  std::string content = "secret=1\n";
  content += std::string("\0\xff binary", 9);
  WriteTestFile(src_, content, 0644);
  struct stat st;
  ASSERT_EQ(lstat(src_.c_str(), &st), 0);

  QHeader hdr;
  auto s = sealQuarantineFileAs(batch_, src_, "/Users/a/Downloads/notes.txt", "plain-copy-sweep", "proj", hdr);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(fs::exists(src_));
  EXPECT_EQ(EntryNames(batch_), (std::vector<std::string>{hdr.ID + ".vxq"}));
  EXPECT_EQ(ModeOf(batch_), 0700u);
  std::string container = batch_ + "/" + hdr.ID + ".vxq";
  EXPECT_EQ(ModeOf(container), 0600u);

  ASSERT_EQ(hdr.ID.size(), 17u);
  EXPECT_EQ(hdr.ID[0], 'q');
  EXPECT_EQ(hdr.ID.find_first_not_of("0123456789abcdef", 1), std::string::npos);
  EXPECT_EQ(hdr.OrigPath, "/Users/a/Downloads/notes.txt");
  EXPECT_EQ(hdr.Size, int64_t(content.size()));
  EXPECT_EQ(hdr.Reason, "plain-copy-sweep");
  EXPECT_EQ(hdr.Project, "proj");
  EXPECT_EQ(hdr.Batch, "plain-copies-20260101-000000");
  EXPECT_EQ(hdr.ModTime,
            TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  EXPECT_LT(Now() - hdr.QuarantinedAt, 60s);

  // The digest against the openssl command.
  auto r = platform::Run({.argv = {"/usr/bin/openssl", "dgst", "-sha256", "-r"},
                          .stdin_data = content,
                          .timeout = 30s,
                          .env = {},
                          .cwd = {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.substr(0, 64), hdr.SHA256);

  QHeader back;
  auto opened = OpenQuarantineFile(container, back);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, content);
  EXPECT_EQ(QHeaderJson(back), QHeaderJson(hdr));

  // Inside: a vxve1 container of big-endian length, compact header JSON, content.
  std::string raw = ReadTestFile(container);
  EXPECT_EQ(raw.substr(0, 5), "VXVE1");
  auto plain = vxve1::Open(raw).value();
  uint32_t len = (uint32_t(uint8_t(plain[0])) << 24) | (uint32_t(uint8_t(plain[1])) << 16) |
                 (uint32_t(uint8_t(plain[2])) << 8) | uint32_t(uint8_t(plain[3]));
  std::string head = plain.substr(4, len);
  EXPECT_EQ(head.find('\n'), std::string::npos);
  EXPECT_TRUE(head.starts_with("{\"id\":\"" + hdr.ID + "\",\"orig_path\":"));
  Json parsed = ParseJson(head).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "orig_path", "size", "sha256", "mtime", "quarantined_at", "reason",
                                            "project", "batch"}));
  EXPECT_TRUE(parsed["quarantined_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(plain.substr(4 + len), content);
}

TEST_F(QuarantineContainerTest, EmptyOrigPathRecordsThePathAndEmptyFieldsAreLeftOut) {
  WriteTestFile(src_, "", 0600);
  QHeader hdr;
  ASSERT_TRUE(sealQuarantineFileAs(batch_, src_, "", "orphan-plain", "", hdr));
  EXPECT_EQ(hdr.OrigPath, src_);
  EXPECT_EQ(hdr.Size, 0);
  Json j = QHeaderJson(hdr);
  EXPECT_FALSE(j.contains("project"));
  EXPECT_TRUE(j.contains("batch"));
  QHeader back;
  auto opened = OpenQuarantineFile(batch_ + "/" + hdr.ID + ".vxq", back);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");

  Json entry = QEntryJson({.Container = "/q/x.vxq", .Header = hdr});
  EXPECT_EQ(entry.begin().key(), "container");
  EXPECT_EQ(entry["id"], hdr.ID);
  EXPECT_FALSE(entry.contains("project"));
}

TEST_F(QuarantineContainerTest, RefusesWhatIsNotARegularFile) {
  WriteTestFile(src_, "target", 0600);
  std::string link = base_ + "/link", dir = base_ + "/dir", fifo = base_ + "/fifo";
  ASSERT_EQ(symlink(src_.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {link, dir, fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(p);
    QHeader hdr;
    auto s = sealQuarantineFileAs(batch_, p, "", "plain-copy-sweep", "", hdr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "不是普通文件：" + p);
    EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
  }
  EXPECT_EQ(ReadTestFile(src_), "target");
  EXPECT_FALSE(fs::exists(batch_));

  QHeader hdr;
  EXPECT_FALSE(sealQuarantineFileAs(batch_, base_ + "/missing", "", "r", "", hdr));
}

TEST_F(QuarantineContainerTest, RefusesAFileOverTheLimit) {
  WriteTestFile(src_, "", 0600);
  ASSERT_EQ(truncate(src_.c_str(), kQuarantineMaxBytes + 1), 0);  // sparse
  QHeader hdr;
  auto s = sealQuarantineFileAs(batch_, src_, "", "r", "", hdr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "超过隔离上限 512MB，不动原件：" + src_);
  EXPECT_TRUE(fs::exists(src_));
  EXPECT_FALSE(fs::exists(batch_));
}

TEST_F(QuarantineContainerTest, UnavailableKeyLeavesThePlaintextAndNoContainer) {
  WriteTestFile(src_, "keep me", 0600);
  fs::create_directories(root_ + "/.vxve1-key");  // the key cannot be read
  QHeader hdr;
  auto s = sealQuarantineFileAs(batch_, src_, "", "r", "p", hdr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("隔离加密失败（保留原件）：")) << s.error().message();
  EXPECT_FALSE(hdr.ID.empty());  // the header is handed back on failure too
  EXPECT_EQ(ReadTestFile(src_), "keep me");
  EXPECT_FALSE(fs::exists(batch_));
}

TEST_F(QuarantineContainerTest, UnwritableBatchLeavesThePlaintext) {
  WriteTestFile(src_, "keep me", 0600);
  WriteTestFile(base_ + "/not-a-dir", "", 0600);
  QHeader hdr;
  auto s = sealQuarantineFileAs(base_ + "/not-a-dir/batch", src_, "", "r", "", hdr);
  ASSERT_FALSE(s);
  EXPECT_EQ(ReadTestFile(src_), "keep me");
}

TEST_F(QuarantineContainerTest, OpenRefusesBrokenContainers) {
  auto seal = [](const std::string& plain) { return vxve1::Seal(plain).value(); };
  struct Case {
    const char* what;
    std::string bytes;
    std::string want;  // message, or its beginning when it ends with "…"
  } cases[] = {
      {"no magic", "{\"plain\":true}", "不是 VXVE1 容器："},
      {"too short", "VXVE1\x01", "不是 VXVE1 容器："},
      {"short plaintext", seal("abc"), "容器头不完整"},
      {"length past the end", seal(Be32(10) + "{}"), "容器头长度越界"},
      {"header not JSON", seal(Be32(3) + "{{{abc"), ""},
      {"header not an object", seal(Be32(2) + "[]abc"), "容器头不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = base_ + "/broken.vxq";
    WriteTestFile(path, c.bytes, 0600);
    QHeader hdr;
    auto r = OpenQuarantineFile(path, hdr);
    ASSERT_FALSE(r);
    if (c.want == "不是 VXVE1 容器：") {
      EXPECT_EQ(r.error().message(), c.want + path);
    } else if (!c.want.empty()) {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }

  // Tampering is caught by the container's MAC.
  WriteTestFile(src_, "x", 0600);
  QHeader hdr;
  ASSERT_TRUE(sealQuarantineFileAs(batch_, src_, "", "r", "", hdr));
  std::string path = batch_ + "/" + hdr.ID + ".vxq";
  std::string raw = ReadTestFile(path);
  raw[20] ^= 1;
  WriteTestFile(path, raw, 0600);
  EXPECT_FALSE(OpenQuarantineFile(path, hdr));
  // A header of zero length is no JSON.
  WriteTestFile(path, seal(Be32(0) + "body"), 0600);
  EXPECT_FALSE(OpenQuarantineFile(path, hdr));
}

TEST(QuarantineID, FreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(newQID());
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace varnox::vault
