#include "leakscan/leakscan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace varnox::leakscan {
namespace {

namespace fs = std::filesystem;

std::string Sum(const std::string& s) { return HexEncode(crypto::SM3(s)); }

class LeakScan : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-leakscan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << data;
  }
  std::vector<std::string> Paths(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& h : r.Hits) out.push_back(h.Path.substr(dir_.size() + 1));
    return out;
  }
  std::string dir_;
};

TEST_F(LeakScan, ShallowPassAndDeepeningBelowHitsAndNameMatches) {
  std::vector<Target> targets = {{"secret.txt", Sum("SECRET"), "p", "app/secret.txt"},
                                 {"other.txt", Sum("SECRET"), "q", "x/other.txt"},  // same sum: first wins
                                 {"empty.py", Sum(""), "p", "app/empty.py"}};
  Put("r/1/2/3/4/copy5.txt", "SECRET");          // depth 5: first pass
  Put("r/a/b/c/d/e/copy6.txt", "SECRET");        // depth 6, nothing above it: missed
  Put("r/n/secret.txt", "changed");              // name match at depth 2 -> deepen to 6
  Put("r/n/1/2/3/4/5/renamed.bin", "SECRET");    // depth 7 = 2 + 5: found through the name match
  Put("r/n/1/2/3/4/5/6/chained.bin", "SECRET");  // depth 8: found below the hit at depth 7
  Put("r/empty.py", "");
  Put("r/node_modules/copy.txt", "SECRET");
  Put("r/.hidden/copy.txt", "SECRET");
  Put("r/.copy.txt", "SECRET");
  fs::create_symlink(dir_ + "/r/1/2/3/4/copy5.txt", dir_ + "/r/link.txt");
  auto r = Scan(targets, {dir_ + "/r", dir_ + "/r/1"});  // overlapping roots: read once
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"r/1/2/3/4/copy5.txt", "r/n/1/2/3/4/5/6/chained.bin",
                                                "r/n/1/2/3/4/5/renamed.bin"}));
  ASSERT_EQ(r.Hits.size(), 3u);
  EXPECT_EQ(r.Hits[0].Project, "p");
  EXPECT_EQ(r.Hits[0].Match, "app/secret.txt");
  EXPECT_EQ(r.Hits[0].Depth, 5);
  EXPECT_EQ(r.Hits[1].Depth, 8);
  EXPECT_EQ(r.Hits[2].Depth, 7);
  EXPECT_FALSE(r.Truncated);
  EXPECT_GE(r.DeepWalks, 1);

  // Name only: a renamed copy is not read at all.
  auto n = Scan(targets, {dir_ + "/r"}, 0, 0, 0, 0, true);
  EXPECT_TRUE(n.Hits.empty());
  EXPECT_LT(n.FilesVisited, r.FilesVisited);

  // No usable target: nothing is touched.
  auto none = Scan({{"empty.py", Sum(""), "p", "app/empty.py"}}, {dir_ + "/r"});
  EXPECT_EQ(none.FilesVisited, 0);
}

TEST_F(LeakScan, CandidateLimitAndDepthCap) {
  std::vector<Target> targets = {{"s.txt", Sum("S"), "p", "s.txt"}};
  for (int i = 0; i < 3; ++i) Put("r/d" + std::to_string(i) + "/s.txt", "S");
  auto r = Scan(targets, {dir_ + "/r"}, 0, 0, 0, 2);
  EXPECT_EQ(r.Hits.size(), 3u);
  EXPECT_EQ(r.Queued, 2);
  EXPECT_TRUE(r.Truncated);
  // A hit at depth 1 with maxDepth 3 queues the root with cap 3, not 5.
  Put("q/s.txt", "S");
  Put("q/a/b/c/d/s2.txt", "S");  // depth 5: the capped deepening stops at folders of depth 3
  Put("q/a/b/c/s3.txt", "S");    // depth 4: found by the deepening
  auto c = Scan(targets, {dir_ + "/q"}, 1, 0, 3, 0);
  EXPECT_EQ(Paths(c), (std::vector<std::string>{"q/a/b/c/s3.txt", "q/s.txt"}));
  EXPECT_EQ(absDepth("/a", "/a/b/c"), 2);
  EXPECT_EQ(absDepth("/a", "/a"), 0);
  EXPECT_EQ(absDepth("/a", "/b/c"), 0);
}

TEST_F(LeakScan, OffLimitsFoldersAreNeverEntered) {
  std::vector<Target> targets = {{"s.txt", Sum("S"), "p", "s.txt"}};
  Put("r/home/vault/s.txt", "S");
  Put("r/free/s.txt", "S");
  fs::create_symlink(dir_ + "/r/home", dir_ + "/r/free/alias");  // links are never followed anyway
  fs::create_symlink(dir_ + "/r/home", dir_ + "/homelink");
  auto r =
      Scan(targets, {dir_ + "/r", dir_ + "/homelink", dir_ + "/r/home/vault"}, 0, 0, 0, 0, false, {dir_ + "/homelink"});
  EXPECT_EQ(Paths(r), (std::vector<std::string>{"r/free/s.txt"}));
}

}  // namespace
}  // namespace varnox::leakscan
