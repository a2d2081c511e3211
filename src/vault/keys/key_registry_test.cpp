#include "vault/keys/key_registry_internal.h"

#include <gtest/gtest.h>

#include "vault/keys/key_custody_test_util.h"

namespace varnox::vault {
namespace {

using testing::ModeOf;
using testing::ReadTestFile;

class KeyRegistryTest : public testing::KeyHome {
 protected:
  void SetUp() override {
    KeyHome::SetUp();
    ASSERT_TRUE(paths_.Ensure());
  }
  void Touch(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << "x";
  }
  std::vector<KeyMeta> List() {
    auto k = ListKeys(paths_);
    EXPECT_TRUE(k) << k.error().message();
    return k ? *k : std::vector<KeyMeta>{};
  }
  const KeyMeta* Find(const std::vector<KeyMeta>& ks, const std::string& id) {
    for (const auto& k : ks)
      if (k.ID == id) return &k;
    return nullptr;
  }
};

TEST_F(KeyRegistryTest, ListingRegistersWhatExists) {
  Touch("master.vxk");
  Touch("seal/seal.pub");
  Touch("vault/a/dek.env");
  Touch("vault/b/dek.seal");
  Touch("vault/.staging/dek.env");
  Touch("gateway/token");
  auto keys = List();
  struct Case {
    std::string id, name, type, project, note;
    bool rotatable;
  } want[] = {
      {"master-1", "master", "master", "", "外壳信封 · 固定不可轮换", false},
      {"seal-1", "seal", "seal", "", "封装密钥对 · 仅可 App「解除」", false},
      {"dek-a", "project-dek", "dek", "a", "项目 DEK · 可轮换封装层", true},
      {"dek-b", "project-dek", "dek", "b", "仅有 dek.seal · 可轮换封装层", true},
      {"gateway-token", "gateway", "gateway-token", "", "网关 Bearer · 可轮换", true},
  };
  ASSERT_EQ(keys.size(), std::size(want));
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].ID, want[i].id);
    EXPECT_EQ(keys[i].Name, want[i].name);
    EXPECT_EQ(keys[i].Type, want[i].type);
    EXPECT_EQ(keys[i].Project, want[i].project);
    EXPECT_EQ(keys[i].Note, want[i].note);
    EXPECT_EQ(keys[i].Rotatable, want[i].rotatable);
    EXPECT_EQ(keys[i].Version, 1);
    EXPECT_FALSE(keys[i].Revoked);
    EXPECT_EQ(keys[i].CreatedAt, keys[0].CreatedAt);
  }
  EXPECT_EQ(ModeOf(root_ + "/keystore/keys.json"), 0600u);
  // A second listing finds everything registered and writes nothing.
  std::string before = ReadTestFile(root_ + "/keystore/keys.json");
  auto mtime = std::filesystem::last_write_time(root_ + "/keystore/keys.json");
  EXPECT_EQ(List(), keys);
  EXPECT_EQ(ReadTestFile(root_ + "/keystore/keys.json"), before);
  EXPECT_EQ(std::filesystem::last_write_time(root_ + "/keystore/keys.json"), mtime);
}

TEST_F(KeyRegistryTest, GatewayTokenInTheKeychainCounts) {
  ASSERT_TRUE(keychain::Set("varnox", "gateway-token", "   \n"));
  EXPECT_EQ(Find(List(), "gateway-token"), nullptr);
  ASSERT_TRUE(keychain::Set("varnox", "gateway-token", "0123456789abcdef"));
  EXPECT_NE(Find(List(), "gateway-token"), nullptr);
}

TEST_F(KeyRegistryTest, PruningDropsOnlyPlainOrphans) {
  for (const char* p : {"a", "revoked", "trashed", "released"}) Touch(std::string("vault/") + p + "/dek.env");
  List();
  ASSERT_TRUE(UpsertKey(paths_, testing::Rec("note-only", "dek")));
  ASSERT_TRUE(RevokeKey(paths_, "dek-revoked"));
  ASSERT_TRUE(RevokeKey(paths_, "dek-trashed"));
  // "a" loses both wrapped forms; "revoked" too; "trashed" moves into the trash.
  std::filesystem::remove_all(root_ + "/vault/a");
  std::filesystem::remove(root_ + "/vault/revoked/dek.env");
  std::filesystem::create_directories(root_ + "/vault/.trash");
  std::filesystem::rename(root_ + "/vault/trashed", root_ + "/vault/.trash/trashed-20260102-030405");
  std::filesystem::remove_all(root_ + "/vault/released");
  std::filesystem::create_directories(root_ + "/vault/.trash/released-x-20260102-030405");
  auto keys = List();
  EXPECT_EQ(Find(keys, "dek-a"), nullptr);
  EXPECT_EQ(Find(keys, "dek-released"), nullptr);  // a different project's trash entry
  ASSERT_NE(Find(keys, "dek-revoked"), nullptr);
  EXPECT_TRUE(Find(keys, "dek-revoked")->Revoked);
  ASSERT_NE(Find(keys, "dek-trashed"), nullptr);
  EXPECT_NE(Find(keys, "note-only"), nullptr);  // no project: never pruned
  // Restoring the trashed project finds its record still revoked.
  std::filesystem::rename(root_ + "/vault/.trash/trashed-20260102-030405", root_ + "/vault/trashed");
  keys = List();
  ASSERT_NE(Find(keys, "dek-trashed"), nullptr);
  EXPECT_TRUE(Find(keys, "dek-trashed")->Revoked);
  EXPECT_TRUE(KeyIsRevoked(paths_, "dek-trashed"));
}

TEST_F(KeyRegistryTest, EnsureLeavesExistingRecord) {
  KeyMeta k{.ID = "dek-p",
            .Name = "project-dek",
            .Type = "dek",
            .Project = "p",
            .Version = 3,
            .Revoked = true,
            .Rotatable = true,
            .Note = "old"};
  ASSERT_TRUE(UpsertKey(paths_, k));
  KeyMeta other = k;
  other.Version = 1;
  other.Revoked = false;
  other.Note = "new";
  ASSERT_TRUE(ensureKey(paths_, other));
  auto keys = readKeys(paths_);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0], k);
  other.Note = "replaced";
  ASSERT_TRUE(UpsertKey(paths_, other));
  EXPECT_EQ((*readKeys(paths_))[0].Note, "replaced");
}

TEST_F(KeyRegistryTest, RevokeAndDelete) {
  EXPECT_TRUE(readKeys(paths_)->empty());
  auto unknown = RevokeKey(paths_, "dek-x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault: 无密钥 dek-x");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/keystore/keys.json"));
  EXPECT_FALSE(KeyIsRevoked(paths_, "dek-x"));

  ASSERT_TRUE(UpsertKey(paths_, testing::Rec("dek-x", "dek", "x")));
  ASSERT_TRUE(UpsertKey(paths_, testing::Rec("dek-y", "dek", "y")));
  ASSERT_TRUE(RevokeKey(paths_, "dek-x"));
  EXPECT_TRUE(KeyIsRevoked(paths_, "dek-x"));
  EXPECT_EQ(revokedKeyErr("dek-x").message(),
            "vault: 密钥 dek-x 已吊销（revoked），拒绝使用；如需恢复请先重新登记/生成");
  EXPECT_NE(ReadTestFile(root_ + "/audit/vault.jsonl").find(R"("key_id":"dek-x")"), std::string::npos);
  ASSERT_TRUE(DeleteKeysForProject(paths_, "x"));
  auto keys = readKeys(paths_);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].ID, "dek-y");
}

TEST_F(KeyRegistryTest, RecordJson) {
  KeyMeta k = testing::Rec("master-1", "master");
  k.Name = "master";
  k.CreatedAt = *ParseRFC3339("2026-01-02T03:04:05.120Z");
  EXPECT_EQ(
      JsonCompact(KeyMetaJson(k)),
      R"({"id":"master-1","name":"master","type":"master","version":1,"created_at":"2026-01-02T03:04:05.12Z","rotatable":false})");
  k.Project = "p";
  k.Revoked = true;
  k.Note = "n";
  EXPECT_EQ(
      JsonCompact(KeyMetaJson(k)),
      R"({"id":"master-1","name":"master","type":"master","project":"p","version":1,"created_at":"2026-01-02T03:04:05.12Z","revoked":true,"rotatable":false,"note":"n"})");
  auto back = KeyMetaFromJson(KeyMetaJson(k));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, k);
}

TEST_F(KeyRegistryTest, DamagedRegistry) {
  std::filesystem::create_directories(root_ + "/keystore");
  std::ofstream(root_ + "/keystore/keys.json") << "{not json";
  EXPECT_FALSE(readKeys(paths_));
  EXPECT_FALSE(UpsertKey(paths_, testing::Rec("x")));
  EXPECT_FALSE(KeyIsRevoked(paths_, "x"));
  EXPECT_EQ(ReadTestFile(root_ + "/keystore/keys.json"), "{not json");
}

}  // namespace
}  // namespace varnox::vault
