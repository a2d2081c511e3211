#include "vault/session/settle_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env_test_util.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "vault/keys/keys_testing.h"
#include "vault/keys/seal_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/lifecycle/dek_rotation.h"
#include "vault/session/quarantine_container.h"
#include "vault/session/session_home_test_util.h"
#include "vault/session/work_start_internal.h"
#include "vault/store/objects_internal.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

using testing::ModeOf;
using testing::ReadTestFile;

std::vector<std::string> List(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.contains(key)) return out;
  for (const auto& v : j[key]) out.push_back(v.get<std::string>());
  return out;
}

class SettleTest : public testing::SessionHome {
 protected:
  void SetUp() override {
    SessionHome::SetUp();
    LockTree({{"src/a.c", "int a;\n"},
              {"src/b.c", "int b;\n"},
              {"src/twin.c", "int b;\n"},
              {"README.md", "# r\n"},
              {".env", "TOKEN=1\n"}});
  }
  void Start(WorkStartOptions opts = {}, bool sensitive = false) {
    auto s = WorkStart(paths_, "p", 3600, sensitive, opts);
    ASSERT_TRUE(s) << s.error().message();
  }
  Result<Json> Settle(bool force = true) {
    return SettleOpts(paths_, "p", SettleOptions{.Confirmed = force, .Force = force});
  }
  void ExpectVerified() {
    auto ok = Verify(paths_, "p");
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().message());
  }
  void ExpectSessionGone() {
    EXPECT_FALSE(Exists(WS()));
    EXPECT_FALSE(Exists(paths_.SessionMarker("p")));
    EXPECT_FALSE(loadSessionDEK(paths_, "p"));
    EXPECT_TRUE(Exists(paths_.Plain));
    EXPECT_EQ(StateOf(paths_, "p"), StateNone);
  }
};

TEST_F(SettleTest, NothingChanged) {
  Start();
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["modified"], Json::array());
  EXPECT_EQ((*r)["deleted"], Json::array());
  EXPECT_EQ((*r)["added"], Json::array());
  EXPECT_EQ((*r)["files"], 5);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["plain_cleaned"], true);
  EXPECT_FALSE(r->contains("secret_write_skipped"));
  EXPECT_FALSE(r->contains("not_sealed"));
  EXPECT_FALSE(r->contains("quarantined"));
  EXPECT_TRUE(Dirs(paths_.Quarantine).empty());
  ExpectSessionGone();
  ExpectVerified();
  EXPECT_EQ(Events("settle").size(), 1u);
  // Every workspace copy was written 0600, and that is what settle records.
  EXPECT_EQ(Entry(Man(), "src/a.c")->Mode, 0600u);
  EXPECT_TRUE(Dirs(root_ + "/run/tmp").empty());
}

TEST_F(SettleTest, EditsAddsDeletesAndRenames) {
  Start({.Modules = {"src", "_root"}, .Only = {}});
  PutWS("src/a.c", "int a2;\n", 0755);
  std::filesystem::rename(WS("src/b.c"), WS("src/moved.c"));  // shares its object with twin.c
  std::filesystem::remove(WS("src/twin.c"));
  PutWS("tools/new.py", "print(1)\n");
  PutWS("TOP.txt", "top\n");
  std::filesystem::remove(WS("README.md"));
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(List(*r, "modified"), (std::vector<std::string>{"src/a.c"}));
  EXPECT_EQ(List(*r, "added"), (std::vector<std::string>{"TOP.txt", "src/moved.c", "tools/new.py"}));
  EXPECT_EQ(List(*r, "deleted"), (std::vector<std::string>{"README.md", "src/b.c", "src/twin.c"}));
  ExpectVerified();
  auto man = Man();
  EXPECT_EQ(Entry(man, "tools/new.py")->Module, "tools");
  EXPECT_EQ(Entry(man, "TOP.txt")->Module, "_root");
  EXPECT_EQ(Entry(man, "src/a.c")->Mode, 0755u);
  EXPECT_NE(Entry(man, ".env"), nullptr);  // withheld and absent: kept
  EXPECT_EQ(Entry(man, "src/b.c"), nullptr);
  auto meta = loadMeta(paths_, "p");
  EXPECT_EQ(meta->FileCount, 5);
  EXPECT_EQ(meta->Modules, (std::vector<std::string>{"_root", "src", "tools"}));
  EXPECT_EQ(meta->ContentHash.count("src/moved.c"), 1u);

  // The settled content is what the next session gets.
  Start();
  EXPECT_EQ(ReadTestFile(WS("src/moved.c")), "int b;\n");
  EXPECT_EQ(ReadTestFile(WS("src/a.c")), "int a2;\n");
}

// A settle costs what changed: the objects of files left as they were are not written again
// (same inode, same time), while a changed file gets its new object.
TEST_F(SettleTest, UnchangedFilesKeepTheirObjects) {
  Start();
  auto man = Man();
  struct stat before[3];
  const char* kept[] = {"src/a.c", "src/twin.c", "README.md"};
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(stat(paths_.objPath("p", Entry(man, kept[i])->Module, Entry(man, kept[i])->SM3).c_str(), &before[i]), 0);
  usleep(20000);
  PutWS("src/b.c", "int b2;\n");
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(List(*r, "modified"), (std::vector<std::string>{"src/b.c"}));
  auto after = Man();
  for (int i = 0; i < 3; ++i) {
    const FileEntry* e = Entry(after, kept[i]);
    struct stat st;
    ASSERT_EQ(stat(paths_.objPath("p", e->Module, e->SM3).c_str(), &st), 0) << kept[i];
    EXPECT_EQ(st.st_ino, before[i].st_ino) << kept[i];
    EXPECT_EQ(st.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << kept[i];
    EXPECT_EQ(st.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << kept[i];
  }
  EXPECT_TRUE(Exists(paths_.objPath("p", "src", Entry(after, "src/b.c")->SM3)));
  ExpectVerified();
}

// An unchanged file whose object has gone from the store is not passed by: its object is
// sealed again from the workspace, and the project verifies.
TEST_F(SettleTest, UnchangedFileWithoutItsObjectIsSealedAgain) {
  Start();
  auto man = Man();
  const FileEntry* a = Entry(man, "src/a.c");
  ASSERT_TRUE(a);
  std::string obj = paths_.objPath("p", a->Module, a->SM3);
  ASSERT_EQ(unlink(obj.c_str()), 0);
  PutWS("src/b.c", "int b2;\n");
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(List(*r, "modified"), (std::vector<std::string>{"src/b.c"}));
  EXPECT_TRUE(Exists(obj));
  ExpectVerified();
}

// On the pool, settle records what one thread records: two projects with the same tree and
// the same edits settle to the same answer, manifest and vault hash.
TEST_F(SettleTest, OnThePoolSettlesAsOneThread) {
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 120; ++i) tree[Sprintf("m%d/f%03d.txt", i % 4, i)] = Sprintf("body %d", i % 50);
  testutil::ScopedEnv env;
  auto settleAs = [&](const std::string& project, const std::optional<std::string>& jobs) {
    auto PutWS = [&](const std::string& rel, const std::string& data, const std::string& proj) {
      std::filesystem::create_directories(std::filesystem::path(WS(rel, proj)).parent_path());
      testing::WriteTestFile(WS(rel, proj), data, 0600);
    };
    LockTree(tree, project);
    EXPECT_TRUE(WorkStart(paths_, project, 3600, false, {}));
    for (int i = 0; i < 120; i += 3) PutWS(Sprintf("m%d/f%03d.txt", i % 4, i), Sprintf("edit %d", i % 7), project);
    for (int i = 0; i < 30; ++i) PutWS(Sprintf("new%d/g%02d.txt", i % 3, i), Sprintf("body %d", i), project);
    for (int i = 1; i < 120; i += 11) std::filesystem::remove(WS(Sprintf("m%d/f%03d.txt", i % 4, i), project));
    std::filesystem::rename(WS("m1/f005.txt", project), WS("m1/moved.txt", project));
    env.Set(std::string(settings::kJobs.name), jobs);
    auto r = SettleOpts(paths_, project, SettleOptions{.Confirmed = true, .Force = true});
    EXPECT_TRUE(r) << r.error().message();
    Json j = r ? *r : Json::object();
    j.erase("project");
    std::string out = JsonCompact(j) + "\n";
    for (const auto& e : Man(project).Files)
      out += Sprintf("%s %s %d %s %o %d\n", e.Path, e.Module, e.Size, e.SM3, int64_t(e.Mode), int64_t(e.Secret));
    return out;
  };
  std::string one = settleAs("p1", "1");
  EXPECT_EQ(settleAs("p2", std::nullopt), one);
  EXPECT_EQ(settleAs("p3", "8"), one);
  EXPECT_NE(one.find("\"modified\":[\"m0/f000.txt\""), std::string::npos) << one;
}

// A file larger than one piece goes through lock, verify, work start, settle and rekey in
// pieces, and comes back byte for byte each time; its object has the format's size.
TEST_F(SettleTest, LargeFilesGoThroughInPieces) {
  std::string big(static_cast<size_t>(kStreamAbove) + 1234567, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  LockTree({{"data/big.bin", big}, {"data/twin.bin", big}, {"small.txt", "s\n"}}, "big");
  auto objectSize = [&](const std::string& path) {
    Manifest man = Man("big");
    const FileEntry* e = Entry(man, path);
    return e ? std::filesystem::file_size(paths_.objPath("big", e->Module, e->SM3)) : 0;
  };
  EXPECT_EQ(objectSize("data/big.bin"), crypto::kSealedFileMinSize + big.size() / 16 * 16);
  ASSERT_TRUE(Verify(paths_, "big").value_or(false));
  ASSERT_TRUE(WorkStart(paths_, "big", 3600, false, {}));
  EXPECT_TRUE(ReadTestFile(WS("data/big.bin", "big")) == big);
  EXPECT_TRUE(ReadTestFile(WS("data/twin.bin", "big")) == big);
  std::string edited = big + "tail";
  edited[5 * crypto::kStreamPiece + 7] ^= 0x55;
  testing::WriteTestFile(WS("data/big.bin", "big"), edited, 0600);
  testing::WriteTestFile(WS("data/moved.bin", "big"), big, 0600);
  std::filesystem::remove(WS("data/twin.bin", "big"));
  auto r = SettleOpts(paths_, "big", SettleOptions{.Confirmed = true, .Force = true});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(List(*r, "modified"), (std::vector<std::string>{"data/big.bin"}));
  Manifest settled = Man("big");
  EXPECT_EQ(Entry(settled, "data/big.bin")->Size, static_cast<int64_t>(edited.size()));
  auto n = RekeyDEK(paths_, "big");
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_TRUE(Verify(paths_, "big").value_or(false));
  ASSERT_TRUE(WorkStart(paths_, "big", 3600, false, {}));
  EXPECT_TRUE(ReadTestFile(WS("data/big.bin", "big")) == edited);
  EXPECT_TRUE(ReadTestFile(WS("data/moved.bin", "big")) == big);
  EXPECT_FALSE(Exists(WS("data/twin.bin", "big")));
}

TEST_F(SettleTest, SecretFiles) {
  Start({}, true);
  PutWS(".env", "TOKEN=changed\n");
  PutWS("config/prod.pem", "-----BEGIN-----\n");
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(List(*r, "secret_write_skipped"), (std::vector<std::string>{".env"}));
  auto man = Man();
  EXPECT_TRUE(Entry(man, "config/prod.pem")->Secret);
  Start({}, true);
  EXPECT_EQ(ReadTestFile(WS(".env")), "TOKEN=1\n");
  // A released secret file that is deleted leaves the project.
  std::filesystem::remove(WS(".env"));
  r = Settle();
  ASSERT_TRUE(r);
  EXPECT_EQ(List(*r, "deleted"), (std::vector<std::string>{".env"}));
}

TEST_F(SettleTest, RefusesToEmptyTheProject) {
  Start({}, true);
  for (const char* f : {"src/a.c", "src/b.c", "src/twin.c", "README.md", ".env"}) std::filesystem::remove(WS(f));
  auto r = Settle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vault: settle 将清空全部业务文件，拒绝（防清空）");
  EXPECT_TRUE(Exists(WS(".varnox-guard.md")));
  EXPECT_EQ(StateOf(paths_, "p"), StateActive);
  ExpectVerified();
}

TEST_F(SettleTest, NoWorkspace) {
  Start();
  std::filesystem::remove_all(WS());
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["plain_cleaned"], false);
  EXPECT_EQ((*r)["files"], 5);
  ExpectSessionGone();
  ExpectVerified();
}

TEST_F(SettleTest, ActiveEditChecks) {
  Start();
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool expired;
    bool held;
  } cases[] = {
      {"recent write", [&] { PutWS("src/a.c", "x"); }, false, true},
      {"recent guard page only", [&] { PutWS(".varnox-guard.md", "g"); }, false, false},
      {"recent write, expired", [&] { PutWS("src/a.c", "x"); }, true, false},
      {"lease, expired", [&] { PutWS(".lease", ""); }, true, true},
      {"lease folder", [&] { std::filesystem::create_directories(WS(".lease")); }, false, true},
  };
  for (const auto& c : cases) {
    Quiet();
    std::filesystem::remove_all(WS(".lease"));
    ShiftExpiry(c.expired ? -std::chrono::seconds(1) : std::chrono::seconds(600));
    c.setup();
    auto [active, reason] = DetectActiveEdits(paths_, "p", 0);
    EXPECT_EQ(active, c.held) << c.name << ": " << reason;
  }
  auto refused = Settle(false);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("仍在写入"), std::string::npos);
  EXPECT_NE(refused.error().message().find("存在编辑租约 plain/.lease"), std::string::npos);
  std::filesystem::remove_all(WS(".lease"));
  PutWS(".lease", "");
  auto forced = Settle(true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_NE(Entry(Man(), ".lease"), nullptr);  // sealed like any other file
}

TEST_F(SettleTest, MaterializingMarkerIsRefusedEvenForced) {
  Start();
  auto s = loadSession(paths_, "p");
  s->Materializing = true;
  ASSERT_TRUE(saveSession(paths_, *s));
  auto r = Settle(true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("会话物化未完成"), std::string::npos);
  EXPECT_TRUE(Exists(WS("src/a.c")));
}

TEST_F(SettleTest, LinksAreNeitherFollowedNorSealed) {
  std::string outside = base_ + "/outside.txt";
  testing::WriteTestFile(outside, "outside secret", 0644);
  Start();
  std::filesystem::remove(WS("src/a.c"));
  ASSERT_EQ(symlink(outside.c_str(), WS("src/a.c").c_str()), 0);  // released file became a link
  ASSERT_EQ(symlink(outside.c_str(), WS("extra.txt").c_str()), 0);
  ASSERT_EQ(mkfifo(WS("pipe").c_str(), 0600), 0);
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(List(*r, "not_sealed"), (std::vector<std::string>{"extra.txt", "pipe", "src/a.c"}));
  EXPECT_EQ(List(*r, "deleted"), std::vector<std::string>{});
  auto man = Man();
  EXPECT_EQ(Entry(man, "extra.txt"), nullptr);
  EXPECT_EQ(Entry(man, "src/a.c")->SM3, loadMeta(paths_, "p")->ContentHash["src/a.c"]);
  EXPECT_EQ(ReadTestFile(outside), "outside secret");
  ExpectVerified();
}

// Plaintext the store does not take (what the scan passes by, changes to secret files) has
// no session behind it once settle is done: it goes to quarantine, never just away.
TEST_F(SettleTest, PlaintextNotSealedIsQuarantined) {
  Start({}, true);
  const std::map<std::string, std::string> left = {
      {"node_modules/dep/index.js", "module"},
      {"build/out.o", "object"},
      {"src/._a.c", "apple double"},
      {".git/config", "[core]"},
      {".env", "TOKEN=2\n"},  // a changed secret file: the change is not taken
  };
  for (const auto& [rel, data] : left) PutWS(rel, data);
  PutWS("src/new.c", "int n;\n");
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(List(*r, "secret_write_skipped"), std::vector<std::string>{".env"});
  EXPECT_EQ(List(*r, "added"), std::vector<std::string>{"src/new.c"});
  EXPECT_EQ((*r)["quarantined"], static_cast<int64_t>(left.size()));
  auto batches = Dirs(paths_.Quarantine, paths_.Quarantine + "/orphan-plain-p-");
  ASSERT_EQ(batches.size(), 1u);
  std::map<std::string, std::string> want;
  for (const auto& [rel, data] : left) want[WS(rel)] = data;
  EXPECT_EQ(Batch(batches[0]), want);
  EXPECT_TRUE(Dirs(root_ + "/run/tmp").empty());
  ExpectSessionGone();
  ExpectVerified();
}

// A file that cannot be sealed into quarantine either keeps the moved-out folder, holding only
// that file, for the start-up reaper to try again.
TEST_F(SettleTest, PlaintextThatCannotBeQuarantinedStays) {
  Start();
  PutWS("vendor/big.bin", "");
  ASSERT_EQ(truncate(WS("vendor/big.bin").c_str(), kQuarantineMaxBytes + 1), 0);
  PutWS("vendor/small.txt", "small");
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["quarantined"], 1);
  auto trash = Dirs(root_ + "/run/tmp");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_TRUE(Exists(trash[0] + "/vendor/big.bin"));
  EXPECT_FALSE(Exists(trash[0] + "/vendor/small.txt"));
  EXPECT_FALSE(Exists(trash[0] + "/src/a.c"));  // the store has it
  ASSERT_EQ(Events("settle-trash-failed").size(), 1u);
  EXPECT_NE(Events("settle-trash-failed")[0]["err"].get<std::string>().find("big.bin"), std::string::npos);
  ExpectSessionGone();
}

TEST_F(SettleTest, SymlinkedWorkspaceIsRefused) {
  Start();
  std::string moved = base_ + "/ws";
  std::filesystem::rename(WS(), moved);
  ASSERT_EQ(symlink(moved.c_str(), WS().c_str()), 0);
  auto r = Settle();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("符号链接"), std::string::npos);
  EXPECT_TRUE(Exists(moved + "/src/a.c"));
  EXPECT_TRUE(Exists(paths_.SessionMarker("p")));
}

TEST_F(SettleTest, SignatureOfAnOldHashIsRemovedAndTheProjectStaysVerifiable) {
  SecretBytes stored = sealPassLookup(paths_);
  ASSERT_FALSE(stored.empty());
  setenv("VARNOX_SEAL_PASS", std::string(stored.view()).c_str(), 1);
  Start();
  auto unchanged = Settle();
  ASSERT_TRUE(unchanged);
  ASSERT_TRUE(SignVaultHash(paths_, "p", (*unchanged)["vault_hash"].get<std::string>()));
  std::string sig = paths_.ProjectDir("p") + "/vault.sig";
  ExpectVerified();

  Start();  // no change: the signature still matches and stays
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(Exists(sig));

  unsetenv("VARNOX_SEAL_PASS");
  ResetPassphraseStateForTest();
  Start();
  PutWS("src/a.c", "changed");
  auto r = Settle();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(Exists(sig));
  EXPECT_EQ(Events("vault-sig-removed").size(), 1u);
  EXPECT_FALSE(SignVaultHash(paths_, "p", (*r)["vault_hash"].get<std::string>()));  // no pass at hand
  ExpectVerified();
}

TEST_F(SettleTest, LiveVerifyFailureRollsBackByteForByte) {
  Start();
  // A planted signature of the unchanged hash that matches nothing fails the live check.
  testing::WriteTestFile(paths_.ProjectDir("p") + "/vault.sig", "bogus", 0600);
  std::map<std::string, std::string> before;
  for (auto& e : std::filesystem::recursive_directory_iterator(paths_.ProjectDir("p")))
    if (e.is_regular_file() && e.path().string().find("/objects/") == std::string::npos)
      before[e.path().string()] = ReadTestFile(e.path().string());
  auto r = Settle();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("vault: settle verify 失败，已回滚旧包（plain 保留可重试）: "), std::string::npos)
      << r.error().message();
  for (const auto& [path, data] : before) EXPECT_EQ(ReadTestFile(path), data) << path;
  EXPECT_TRUE(Exists(WS("src/a.c")));
  EXPECT_TRUE(Exists(paths_.SessionMarker("p")));
  EXPECT_TRUE(Dirs(paths_.Vault + "/.staging").empty());
  std::filesystem::remove(paths_.ProjectDir("p") + "/vault.sig");
  ASSERT_TRUE(Settle());
  ExpectVerified();
}

}  // namespace
}  // namespace varnox::vault
