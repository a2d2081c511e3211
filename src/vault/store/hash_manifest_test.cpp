#include "vault/store/hash_manifest_internal.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "vault/home/home_test_util.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/store/merkle_internal.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;
using testing::ReadTestFile;
using testing::WriteTestFile;

class HashManifests : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    paths_ = NewPaths(root_);
    ws_ = paths_.PlainDir("p");
  }
  void Put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(ws_ + "/" + rel).parent_path());
    WriteTestFile(ws_ + "/" + rel, data, 0600);
  }
  Paths paths_;
  std::string ws_;
};

TEST_F(HashManifests, WithoutWorkspace) {
  auto gen = GenHashManifest(paths_, "p");
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().message(), "verify-hash: 项目未限时解密，无法 --gen");
  auto v = VerifyHash(paths_, "p");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->skipped);
  EXPECT_FALSE(GenHashManifest(paths_, "a/b"));
}

TEST_F(HashManifests, GenerateThenCompare) {
  Put("b.txt", "b");
  Put("src/c.c", "c");
  Put(".varnox-guard.md", "guard");
  auto none = VerifyHash(paths_, "p");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "verify-hash: 无清单，请先 --gen");
  EXPECT_TRUE(Is(none.error(), ErrNoHashManifest));

  auto h = GenHashManifest(paths_, "p");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->Files.size(), 2u);
  EXPECT_EQ(h->Root, MerkleRoot({HexEncode(crypto::SM3("b")), HexEncode(crypto::SM3("c"))}));
  std::string text = ReadTestFile(paths_.hashPath("p"));
  EXPECT_TRUE(text.starts_with("{\n  \"project\": \"p\",\n  \"files\": {\n    \"b.txt\": "));
  EXPECT_EQ(testing::ModeOf(paths_.hashPath("p")), 0600u);
  EXPECT_TRUE(VerifyHash(paths_, "p")->problems.empty());

  Put("a.txt", "new");
  Put("b.txt", "edited");
  Put("node_modules/x.js", "ignored");
  fs::remove(ws_ + "/src/c.c");
  auto v = VerifyHash(paths_, "p");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->problems,
            (std::vector<std::string>{"a.txt: not-in-manifest", "b.txt: hash-mismatch", "src/c.c: missing"}));
}

}  // namespace
}  // namespace varnox::vault
