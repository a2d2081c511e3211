#include "vault/lifecycle/trash_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/quarantine_container.h"
#include "vault/session/session.h"
#include "vault/store/ingest.h"
#include "vault/store/store_test_util.h"
#include "vault/store/verify_internal.h"
#include "vxve1/vxve1_testing.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;
using testing::AuditEvents;
using testing::EntryNames;
using testing::ModeOf;
using testing::ReadTestFile;
using testing::WriteTestFile;

class Trash : public testing::StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    vxve1::ForgetKeyForTest();
    Init();
  }
  void TearDown() override {
    vxve1::ForgetKeyForTest();
    StoreHome::TearDown();
  }
  // Locks a small tree as project p; content makes copies of one name tell apart.
  void LockProject(const std::string& p, const std::string& content = "int a;\n") {
    PutTree({{"src/a.c", content}, {"README.md", "# demo\n"}});
    auto m = Lock(paths_, src_, p);
    ASSERT_TRUE(m) << m.error().message();
  }
  void StartSession(const std::string& p, std::chrono::seconds left, bool materializing = false) {
    Session s{.Project = p,
              .StartedAt = Now() - std::chrono::hours(1),
              .TTL = 7200,
              .ExpiresAt = Now() + left,
              .Released = {},
              .Modules = {},
              .Materializing = materializing,
              .DEK = ""};
    ASSERT_TRUE(saveSession(paths_, s));
  }
  void PutWorkspace(const std::string& p, const std::string& rel, const std::string& data) {
    std::string path = paths_.PlainDir(p) + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    WriteTestFile(path, data, 0600);
  }
  std::vector<std::string> TrashNames() { return EntryNames(paths_.TrashDir()); }
};

TEST_F(Trash, SoftDeleteListRestoreRoundTrip) {
  LockProject("demo");
  std::string live = paths_.ProjectDir("demo");
  Meta before = loadMeta(paths_, "demo").value();

  auto entry = SoftDelete(paths_, "demo");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_TRUE(std::regex_match(
      *entry, std::regex(std::regex_replace(paths_.TrashDir(), std::regex("[.]"), "\\.") + "/demo-[0-9]{8}-[0-9]{6}")))
      << *entry;
  EXPECT_FALSE(Exists(live));
  EXPECT_EQ(ModeOf(paths_.TrashDir()), 0700);
  EXPECT_TRUE(Exists(src_ + "/.varnox-mount.json"));

  std::string metaPath = *entry + "/.trash-meta.json";
  EXPECT_EQ(ModeOf(metaPath), 0600);
  std::string text = ReadTestFile(metaPath);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  Json tm = ParseJson(text).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : tm.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"keep_days", "original_meta", "project", "source_dir", "trashed_at"}));
  EXPECT_TRUE(text.starts_with("{\n  \"keep_days\": 7,\n  \"original_meta\": {\n    \"format\": "));
  EXPECT_EQ(tm["project"], "demo");
  EXPECT_EQ(tm["source_dir"], src_);
  EXPECT_EQ(tm["original_meta"]["updated_at"], tm["trashed_at"]);
  EXPECT_EQ(tm["original_meta"]["vault_hash"], before.VaultHash);
  ASSERT_TRUE(ParseRFC3339(tm["trashed_at"].get<std::string>()));

  auto rm = AuditEvents(root_, "rm-soft");
  ASSERT_EQ(rm.size(), 1u);
  EXPECT_EQ(rm[0]["trash"], *entry);
  EXPECT_EQ(rm[0]["verify_ok"], true);
  EXPECT_EQ(rm[0]["verify_err"], "<nil>");

  auto list = ListTrash(paths_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Dir, fs::path(*entry).filename().string());
  ASSERT_TRUE((*list)[0].Meta);
  EXPECT_EQ((*(*list)[0].Meta)["project"], "demo");
  EXPECT_TRUE((*list)[0].ModTime);

  auto from = Restore(paths_, "demo");
  ASSERT_TRUE(from) << from.error().message();
  EXPECT_EQ(*from, *entry);
  EXPECT_FALSE(Exists(live + "/.trash-meta.json"));
  EXPECT_TRUE(Verify(paths_, "demo"));
  auto restored = AuditEvents(root_, "rm-restore");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["from"], *entry);
  // Key records survive the round trip.
  EXPECT_FALSE(readKeys(paths_).value().empty());

  // The copy came back, so the trash holds none any more.
  auto again = Restore(paths_, "demo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "vault: 回收站无 demo");
}

TEST_F(Trash, SoftDeleteRefusals) {
  auto ghost = SoftDelete(paths_, "ghost");
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "vault: 项目不存在: ghost");
  EXPECT_FALSE(Exists(paths_.TrashDir()));

  LockProject("demo");
  StartSession("demo", std::chrono::hours(1));
  auto active = SoftDelete(paths_, "demo");
  ASSERT_FALSE(active);
  EXPECT_TRUE(Is(active.error(), ErrOpDenied)) << active.error().message();
  EXPECT_TRUE(Exists(paths_.ProjectDir("demo")));
}

TEST_F(Trash, NamesOutsideTheRulesTouchNothing) {
  auto locks = EntryNames(paths_.Control + "/locks");
  for (std::string bad : {"../x", "a/b", "..", ""}) {
    EXPECT_FALSE(SoftDelete(paths_, bad)) << bad;
    EXPECT_FALSE(Restore(paths_, bad)) << bad;
    EXPECT_FALSE(Purge(paths_, bad, "DELETE-" + bad, true)) << bad;
  }
  EXPECT_EQ(EntryNames(paths_.Control + "/locks"), locks);
  EXPECT_FALSE(Exists(paths_.TrashDir()));
}

TEST_F(Trash, SoftDeleteOfADamagedProjectRecordsTheFailure) {
  LockProject("demo");
  for (auto& e : fs::recursive_directory_iterator(paths_.ProjectDir("demo") + "/objects"))
    if (e.is_regular_file()) WriteTestFile(e.path().string(), "garbage", 0600);
  auto entry = SoftDelete(paths_, "demo");
  ASSERT_TRUE(entry) << entry.error().message();
  auto rm = AuditEvents(root_, "rm-soft");
  ASSERT_EQ(rm.size(), 1u);
  EXPECT_EQ(rm[0]["verify_ok"], false);
  EXPECT_NE(rm[0]["verify_err"], "<nil>");

  // Restored, it still fails verification but stays restored.
  auto back = Restore(paths_, "demo");
  ASSERT_FALSE(back);
  EXPECT_TRUE(back.error().message().starts_with("vault: 恢复后 verify 失败: ")) << back.error().message();
  EXPECT_TRUE(Exists(paths_.metaPath("demo")));
  EXPECT_TRUE(AuditEvents(root_, "rm-restore").empty());
}

// A workspace left without a live session is plaintext nobody will settle: soft delete
// seals it into quarantine rather than deleting it.
TEST_F(Trash, LeftoverWorkspaceGoesToQuarantine) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string reason, why;
  };
  std::vector<Case> cases = {
      {"no marker", [] {}, "orphan-plain", "none"},
      {"expired", [this] { StartSession("demo", -std::chrono::minutes(1)); }, "orphan-plain", "expired"},
      {"expired while materializing", [this] { StartSession("demo", -std::chrono::minutes(1), true); },
       "ttl-materializing", "expired"},
      {"orphan key", [this] { ASSERT_TRUE(saveSessionDEK(paths_, "demo", SecretBytes(std::string(32, 'k')))); },
       "orphan-plain", "orphan-dek"},
      {"corrupt marker",
       [this] {
         fs::create_directories(paths_.Plain);
         WriteTestFile(paths_.SessionMarker("demo"), "{not json", 0600);
       },
       "orphan-plain", "corrupt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockProject("demo");
    PutWorkspace("demo", "src/a.c", "edited plaintext");
    c.setup();
    ASSERT_EQ(StateOf(paths_, "demo"), c.why);
    auto entry = SoftDelete(paths_, "demo");
    ASSERT_TRUE(entry) << entry.error().message();

    EXPECT_FALSE(Exists(paths_.PlainDir("demo")));
    EXPECT_FALSE(Exists(paths_.SessionMarker("demo")));
    EXPECT_FALSE(Exists(paths_.SessionDEKPath("demo")));
    std::vector<std::string> batches;
    for (const auto& n : EntryNames(paths_.Quarantine))
      if (n.starts_with(c.reason + "-demo-")) batches.push_back(n);
    ASSERT_EQ(batches.size(), 1u);
    std::string batch = paths_.Quarantine + "/" + batches[0];
    auto files = EntryNames(batch);
    ASSERT_EQ(files.size(), 1u);
    QHeader h;
    auto content = OpenQuarantineFile(batch + "/" + files[0], h);
    ASSERT_TRUE(content) << content.error().message();
    EXPECT_EQ(*content, "edited plaintext");
    auto q = AuditEvents(root_, "orphan-plain-quarantine");
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back()["why"], c.why);

    fs::remove_all(batch);
    fs::remove_all(*entry);
  }
}

TEST_F(Trash, WorkspaceThatCannotBeQuarantinedStays) {
  LockProject("demo");
  // A workspace that is a link is refused by the quarantine; neither it nor its target goes.
  std::string elsewhere = base_ + "/elsewhere";
  fs::create_directories(elsewhere);
  WriteTestFile(elsewhere + "/secret.txt", "plain", 0600);
  fs::create_directories(paths_.Plain);
  fs::create_directory_symlink(elsewhere, paths_.PlainDir("demo"));
  ASSERT_TRUE(SoftDelete(paths_, "demo"));
  EXPECT_TRUE(fs::is_symlink(paths_.PlainDir("demo")));
  EXPECT_EQ(ReadTestFile(elsewhere + "/secret.txt"), "plain");

  // An empty workspace folder simply goes.
  LockProject("other");
  fs::create_directories(paths_.PlainDir("other"));
  ASSERT_TRUE(SoftDelete(paths_, "other"));
  EXPECT_FALSE(Exists(paths_.PlainDir("other")));
  EXPECT_TRUE(AuditEvents(root_, "orphan-plain-quarantine").empty());
}

TEST_F(Trash, TwoCopiesRestoreNewestPurgeOldest) {
  LockProject("demo", "first\n");
  auto e1 = SoftDelete(paths_, "demo");
  ASSERT_TRUE(e1) << e1.error().message();
  LockProject("demo", "second\n");
  auto e2 = SoftDelete(paths_, "demo");
  ASSERT_TRUE(e2) << e2.error().message();
  ASSERT_NE(*e1, *e2);
  ASSERT_LT(*e1, *e2);
  EXPECT_EQ(TrashNames().size(), 2u);

  auto from = Restore(paths_, "demo");
  ASSERT_TRUE(from) << from.error().message();
  EXPECT_EQ(*from, *e2);
  EXPECT_EQ(loadMeta(paths_, "demo")->ContentHash.at("src/a.c"), HexEncode(crypto::SM3("second\n")));

  // A live project of the name blocks a restore and leaves the trash as it is.
  auto blocked = Restore(paths_, "demo");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "vault: 项目已存在，无法恢复: demo");
  EXPECT_TRUE(Exists(*e1));

  auto e3 = SoftDelete(paths_, "demo");
  ASSERT_TRUE(e3);
  auto purged = Purge(paths_, "demo", "DELETE-demo", false);
  ASSERT_TRUE(purged) << purged.error().message();
  EXPECT_EQ(*purged, *e1);
  EXPECT_FALSE(Exists(*e1));
  EXPECT_TRUE(Exists(*e3));
  auto ev = AuditEvents(root_, "rm-purge");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["from"], *e1);
  EXPECT_EQ(ev[0]["force"], false);
  // The key records go only with the last copy of the name.
  EXPECT_TRUE(std::ranges::any_of(readKeys(paths_).value(), [](auto& k) { return k.Project == "demo"; }));
  ASSERT_TRUE(Purge(paths_, "demo", "DELETE-demo", false));
  EXPECT_FALSE(Exists(*e3));
  auto keys = readKeys(paths_).value();
  for (const auto& k : keys) EXPECT_NE(k.Project, "demo");
}

// Purging one copy must not drop the revocation the remaining copy's key carries.
TEST_F(Trash, PurgeKeepsTheRevocationOfARemainingCopy) {
  for (bool live_purge : {false, true}) {
    SCOPED_TRACE(live_purge ? "live purge" : "trash purge");
    LockProject("demo", "first\n");
    ASSERT_TRUE(SoftDelete(paths_, "demo"));
    LockProject("demo", "second\n");
    if (!live_purge) ASSERT_TRUE(SoftDelete(paths_, "demo"));
    ASSERT_TRUE(RevokeKey(paths_, "dek-demo"));
    ASSERT_TRUE(Purge(paths_, "demo", "DELETE-demo", true));
    EXPECT_TRUE(KeyIsRevoked(paths_, "dek-demo"));
    if (!live_purge) {
      (void)Restore(paths_, "demo");  // its check fails on the revoked key; the copy is back
      EXPECT_TRUE(Exists(paths_.ProjectDir("demo")));
      EXPECT_TRUE(KeyIsRevoked(paths_, "dek-demo"));
    }
    fs::remove_all(paths_.ProjectDir("demo"));
    fs::remove_all(paths_.TrashDir());
    ASSERT_TRUE(DeleteKeysForProject(paths_, "demo"));
  }
}

TEST_F(Trash, PurgeConfirmation) {
  LockProject("a-b");
  struct Case {
    std::string confirm;
    bool ok;
  };
  std::vector<Case> cases = {{"", false},      {"DELETE-a", false},    {"delete-a-b", false}, {"YES  a-b", false},
                             {"YES a", false}, {"DELETE-a-b ", false}, {"YES a-b", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.confirm);
    auto r = Purge(paths_, "a-b", c.confirm, false);
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "vault: purge 需要二次确认（confirm=\"DELETE-<id>\"）");
      EXPECT_TRUE(Exists(paths_.ProjectDir("a-b")));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, paths_.ProjectDir("a-b"));
      EXPECT_FALSE(Exists(paths_.ProjectDir("a-b")));
    }
  }
  auto ev = AuditEvents(root_, "rm-purge");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["from"], "live");
}

TEST_F(Trash, LivePurgeGuards) {
  LockProject("demo");
  StartSession("demo", std::chrono::hours(1));
  auto active = Purge(paths_, "demo", "DELETE-demo", true);
  ASSERT_FALSE(active);
  EXPECT_TRUE(Is(active.error(), ErrOpDenied));
  ASSERT_EQ(unlink(paths_.SessionMarker("demo").c_str()), 0);

  for (auto& e : fs::recursive_directory_iterator(paths_.ProjectDir("demo") + "/objects"))
    if (e.is_regular_file()) WriteTestFile(e.path().string(), "garbage", 0600);
  auto unforced = Purge(paths_, "demo", "DELETE-demo", false);
  ASSERT_FALSE(unforced);
  EXPECT_TRUE(unforced.error().message().starts_with("vault: verify 未通过，拒绝 purge（--force 可强行）: "))
      << unforced.error().message();
  EXPECT_TRUE(Exists(paths_.ProjectDir("demo")));

  auto forced = Purge(paths_, "demo", "DELETE-demo", true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_FALSE(Exists(paths_.ProjectDir("demo")));
  auto keys = readKeys(paths_).value();
  for (const auto& k : keys) EXPECT_NE(k.Project, "demo");
  auto ev = AuditEvents(root_, "rm-purge");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["force"], true);
}

TEST_F(Trash, NothingToRestoreOrPurge) {
  // No trash folder yet: the listing error comes back.
  auto none = Purge(paths_, "ghost", "DELETE-ghost", false);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find(paths_.TrashDir()), std::string::npos) << none.error().message();
  auto nr = Restore(paths_, "ghost");
  ASSERT_FALSE(nr);
  EXPECT_NE(nr.error().message().find(paths_.TrashDir()), std::string::npos);

  // Only a copy of a-b in the trash: it never passes for a's.
  LockProject("a-b");
  ASSERT_TRUE(SoftDelete(paths_, "a-b"));
  auto ra = Restore(paths_, "a");
  ASSERT_FALSE(ra);
  EXPECT_EQ(ra.error().message(), "vault: 回收站无 a");
  auto pa = Purge(paths_, "a", "DELETE-a", false);
  ASSERT_FALSE(pa);
  EXPECT_EQ(pa.error().message(), "vault: 无 a 可 purge");
  EXPECT_EQ(TrashNames().size(), 1u);
}

TEST(TrashEntryName, BelongsOnlyToItsProject) {
  struct Case {
    std::string name, project;
    bool exact, want;
  };
  std::vector<Case> cases = {
      {"a-20260101-120000", "a", false, true},
      {"a-b-20260101-120000", "a", false, false},
      {"a-b-20260101-120000", "a-b", false, true},
      {"a-20260101-12000", "a", false, false},
      {"a-20260101_120000", "a", false, false},
      {"a-2026010x-120000", "a", false, false},
      {"a-20260101-120000.123", "a", false, false},
      {"a", "a", false, false},
      {"a", "a", true, true},
      {"ab-20260101-120000", "a", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(trashEntryBelongsTo(c.name, c.project, c.exact), c.want) << c.name;
}

TEST_F(Trash, ListingSkipsFilesAndKeepsEntriesWithBadMeta) {
  auto empty = ListTrash(paths_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  fs::create_directories(paths_.TrashDir() + "/x-20260101-000000");
  WriteTestFile(paths_.TrashDir() + "/x-20260101-000000/.trash-meta.json", "[1, 2]", 0600);
  fs::create_directories(paths_.TrashDir() + "/y-20260101-000000");
  WriteTestFile(paths_.TrashDir() + "/y-20260101-000000/.trash-meta.json", "{broken", 0600);
  WriteTestFile(paths_.TrashDir() + "/stray-file", "x", 0600);
  auto list = ListTrash(paths_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Dir, "x-20260101-000000");
  EXPECT_FALSE((*list)[0].Meta);
  EXPECT_FALSE((*list)[1].Meta);
  EXPECT_TRUE((*list)[1].ModTime);
}

TEST_F(Trash, ExpiredEntriesArePurged) {
  TimePoint now = Now();
  auto days = [](int n) { return std::chrono::hours(24 * n); };
  struct Case {
    std::string dir;
    std::optional<std::string> meta;  // none: no meta file, judged by the folder's time
    std::chrono::hours age;
    bool gone;
    int64_t keep;
  };
  auto metaOf = [&](std::chrono::hours age, std::string keep) {
    return "{\"keep_days\": " + keep + ", \"trashed_at\": \"" + RFC3339NanoUTC(now - age) + "\"}";
  };
  std::vector<Case> cases = {
      {"a-20260101-000001", metaOf(days(8), "7"), days(8), true, 7},
      {"b-20260101-000002", metaOf(days(8), "0"), days(8), true, 7},
      {"c-20260101-000003", metaOf(days(6), "7"), days(6), false, 7},
      {"d-20260101-000004", metaOf(days(8), "30"), days(8), false, 30},
      {"e-20260101-000005", std::nullopt, days(8), true, 7},
      {"f-20260101-000006", std::nullopt, days(2), false, 7},
      {"g-20260101-000007", std::string("{broken"), days(9), true, 7},
      {"h-20260101-000008", metaOf(days(8), "9223372036854775807"), days(8), false, 0},
  };
  for (const auto& c : cases) {
    std::string dir = paths_.TrashDir() + "/" + c.dir;
    fs::create_directories(dir + "/objects");
    if (c.meta) WriteTestFile(dir + "/.trash-meta.json", *c.meta, 0600);
    auto t = std::chrono::duration_cast<std::chrono::seconds>((now - c.age).time_since_epoch()).count();
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(dir.c_str(), tv), 0);
  }
  auto messages = purgeExpiredTrash(paths_, now);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    std::string dir = paths_.TrashDir() + "/" + c.dir;
    EXPECT_EQ(!Exists(dir), c.gone) << c.dir;
    if (c.gone) want.push_back("清理超期回收站: " + dir + "（保留 " + std::to_string(c.keep) + " 天）");
  }
  EXPECT_EQ(messages, want);
  auto ev = AuditEvents(root_, "trash-purged");
  ASSERT_EQ(ev.size(), want.size());
  EXPECT_EQ(ev[0]["path"], paths_.TrashDir() + "/a-20260101-000001");
  EXPECT_EQ(ev[0]["keep_days"], 7);
  EXPECT_TRUE(purgeExpiredTrash(paths_, now).empty());
}

}  // namespace
}  // namespace varnox::vault
