#include "vault/store/ingest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/env_test_util.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/testing/fault_injector.h"
#include "crypto/crypto.h"
#include "crypto/sealed_file.h"
#include "platform/process.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/session/session.h"
#include "vault/session/status.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/merkle_internal.h"
#include "vault/store/objects_internal.h"
#include "vault/store/store_test_util.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadTestFile;
using testing::WriteTestFile;

std::vector<std::string> Listing(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Json> AuditLines(const std::string& root) {
  std::vector<Json> out;
  std::ifstream in(root + "/audit/vault.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(ParseJson(line).value());
  return out;
}

class Ingest : public testing::StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    Init();
  }
  std::string Dir(const std::string& p) { return paths_.ProjectDir(p); }
};

TEST_F(Ingest, StoresScannedFilesAndTakesOnlyThoseOutOfTheSource) {
  PutTree({{"src/a.c", "same"},
           {"src/b.c", "same"},
           {"README.md", "# demo\n"},
           {".env", "TOKEN=1\n"},
           {".git/config", "[core]\n"},
           {"node_modules/x.js", "x"},
           {"build/out.o", "obj"},
           {"lib/vendor/dep.go", "package dep"}});
  Put("tool.sh", "#!/bin/sh\n", 0755);
  auto meta = Lock(paths_, src_, "demo");
  ASSERT_TRUE(meta) << meta.error().message();

  EXPECT_EQ(meta->ID, "demo");
  EXPECT_EQ(meta->FileCount, 5);
  EXPECT_EQ(meta->SecretPaths, std::vector<std::string>{".env"});
  EXPECT_EQ(meta->Modules, (std::vector<std::string>{"_root", "src"}));
  EXPECT_EQ(meta->SourceDir, src_);
  EXPECT_EQ(meta->KeyID, "master-1");
  EXPECT_EQ(meta->KeyVersion, 1);
  EXPECT_EQ(meta->BytesPlain, 4 + 4 + 7 + 8 + 10);
  EXPECT_EQ(meta->ContentHash.at("src/a.c"), HexEncode(crypto::SM3("same")));

  // Equal content in one module: one object, and both entries open it.
  EXPECT_EQ(Listing(Dir("demo") + "/objects/src").size(), 1u);
  auto dek = DEK("demo");
  auto man = loadManifest(paths_, "demo", dek);
  ASSERT_TRUE(man);
  auto idx = buildObjectCandidateIndex(*man);
  for (const auto& e : man->Files) {
    auto plain = openManifestFile(paths_, "demo", idx, dek, e);
    ASSERT_TRUE(plain) << e.Path;
    EXPECT_EQ(HexEncode(crypto::SM3(*plain)), e.SM3);
    if (e.Path == "tool.sh") EXPECT_EQ(e.Mode, 0755u);
    EXPECT_EQ(e.Secret, e.Path == ".env");
  }

  // Only what was stored left the source; what the scan skipped stayed.
  EXPECT_EQ(Listing(src_), (std::vector<std::string>{".git", ".git/config", ".varnox-guard.md", ".varnox-mount.json",
                                                     "build", "build/out.o", "lib", "lib/vendor", "lib/vendor/dep.go",
                                                     "node_modules", "node_modules/x.js"}));
  EXPECT_EQ(ReadTestFile(src_ + "/.varnox-mount.json"), "{\n  \"format\": \"vxpack2\",\n  \"project_id\": \"demo\"\n}");
  EXPECT_EQ(ModeOf(src_ + "/.varnox-mount.json"), 0600u);
  EXPECT_EQ(ModeOf(src_ + "/.varnox-guard.md"), 0600u);
  EXPECT_NE(ReadTestFile(src_ + "/.varnox-guard.md").find("- 项目：demo\n"), std::string::npos);

  for (const char* f : {"meta.json", "manifest.enc", "dek.env", "dek.seal", "project.merkle", "project.merkle.enc",
                        "modules/src.merkle.json", "modules/_root.merkle.json"})
    EXPECT_EQ(ModeOf(Dir("demo") + "/" + f), 0600u) << f;
  EXPECT_TRUE(Verify(paths_, "demo").value_or(false));

  auto keys = readKeys(paths_);
  ASSERT_TRUE(keys);
  auto rec = std::find_if(keys->begin(), keys->end(), [](auto& k) { return k.ID == "dek-demo"; });
  ASSERT_NE(rec, keys->end());
  EXPECT_EQ(rec->Type, "dek");
  EXPECT_TRUE(rec->Rotatable);

  auto lines = AuditLines(root_);
  std::vector<std::string> events;
  for (auto& l : lines) events.push_back(l["event"]);
  auto at = std::find(events.begin(), events.end(), "lock");
  ASSERT_NE(at, events.end());
  Json lock = lines[at - events.begin()];
  EXPECT_EQ(lock["project"], "demo");
  EXPECT_EQ(lock["files"], 5);
  EXPECT_EQ(lock["secrets"], 1);
  EXPECT_EQ(lock["modules"], Json::array({"_root", "src"}));
  EXPECT_EQ(lock["vault_hash"], meta->VaultHash);
  EXPECT_EQ(lock["source_kept"], 3);
  EXPECT_NE(std::find(events.begin(), events.end(), "verify"), events.end());
}

// Taking one name of a hard-linked file out of the source changes the file's link count and
// ctime; its other stored names still count as unchanged, and a name outside the source
// keeps the content.
TEST_F(Ingest, HardLinkedNamesAllLeaveTheSource) {
  Put("a.txt", "linked\n");
  ASSERT_EQ(link((src_ + "/a.txt").c_str(), (src_ + "/b.txt").c_str()), 0);
  ASSERT_EQ(link((src_ + "/a.txt").c_str(), (base_ + "/outside.txt").c_str()), 0);
  Put("c.txt", "c\n");
  auto meta = Lock(paths_, src_, "demo");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->FileCount, 3);
  EXPECT_EQ(Listing(src_), (std::vector<std::string>{".varnox-guard.md", ".varnox-mount.json"}));
  EXPECT_EQ(ReadTestFile(base_ + "/outside.txt"), "linked\n");
  EXPECT_EQ(testing::AuditEvents(root_, "lock").back()["source_kept"], 0);
}

// A file swapped for a link (or a folder on its path for one) after the scan is not read
// through the link: it is not stored and stays in the source.
TEST_F(Ingest, EntrySwappedForALinkAfterTheScanIsNotStored) {
  std::string secret = base_ + "/id_rsa";
  WriteTestFile(secret, "PRIVATE KEY", 0600);
  fs::create_directories(base_ + "/elsewhere");
  WriteTestFile(base_ + "/elsewhere/b.c", "outside", 0600);
  PutTree({{"a.txt", "alpha"}, {"key.txt", "k"}, {"sub/b.c", "b"}});
  testutil::FaultInjector faults([&](std::string_view step, std::string_view rel) -> Status {
    if (step == "ingest-read" && rel == "a.txt") {
      fs::remove(src_ + "/key.txt");
      fs::create_symlink(secret, src_ + "/key.txt");
      fs::remove_all(src_ + "/sub");
      fs::create_directory_symlink(base_ + "/elsewhere", src_ + "/sub");
    }
    return Ok();
  });
  auto meta = Lock(paths_, src_, "demo");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->FileCount, 1);
  auto man = loadManifest(paths_, "demo", DEK("demo"));
  ASSERT_TRUE(man);
  ASSERT_EQ(man->Files.size(), 1u);
  EXPECT_EQ(man->Files[0].Path, "a.txt");
  EXPECT_TRUE(fs::is_symlink(src_ + "/key.txt"));
  EXPECT_TRUE(fs::is_symlink(src_ + "/sub"));
  EXPECT_EQ(ReadTestFile(secret), "PRIVATE KEY");
  EXPECT_EQ(ReadTestFile(base_ + "/elsewhere/b.c"), "outside");
  EXPECT_FALSE(fs::exists(src_ + "/a.txt"));
}

TEST_F(Ingest, MetaRecordFieldsInOrderAndVaultHashRecomputedIndependently) {
  PutTree({{"a.txt", "alpha"}, {"src/x.c", "x"}, {"src/y.c", "y"}, {"src/z.c", "z"}, {"docs/readme", "r"}});
  auto meta = Lock(paths_, src_, "p1");
  ASSERT_TRUE(meta) << meta.error().message();
  std::string text = ReadTestFile(paths_.metaPath("p1"));
  EXPECT_EQ(text.back(), '}');
  auto j = ParseJson(text).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "id", "source_dir", "created_at", "updated_at", "file_count",
                                            "bytes_plain", "modules", "content_hashes", "vault_hash", "key_id",
                                            "key_version"}));
  EXPECT_EQ(j["format"], "vxpack2");

  // The Part's rules written once more, in Python over the module Merkle files.
  std::string script = R"PY(
import hashlib, json, sys, glob, os
d = sys.argv[1]
sm3 = lambda b: hashlib.new('sm3', b).hexdigest()
def merkle(leaves):
    if not leaves: return sm3(b'')
    lv = sorted(leaves)
    while len(lv) > 1:
        lv = [sm3(bytes.fromhex(lv[i]) + bytes.fromhex(lv[i+1] if i+1 < len(lv) else lv[i])) for i in range(0, len(lv), 2)]
    return lv[0]
roots = {}
for f in glob.glob(os.path.join(d, 'modules', '*.merkle.json')):
    m = json.load(open(f))
    r = merkle(list(m['files'].values()))
    assert r == m['root'], f
    roots[m['module']] = r
buf = b''.join(k.encode() + b'\0' + bytes.fromhex(roots[k]) for k in sorted(roots, key=lambda s: s.encode()))
print(sm3(buf))
)PY";
  auto r = platform::Run({.argv = {"/usr/bin/python3", "-c", script, Dir("p1")}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, meta->VaultHash + "\n");
  EXPECT_EQ(j["vault_hash"], meta->VaultHash);
}

TEST_F(Ingest, RefusalsLeaveTheSourceUntouched) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string project;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty tree",
       [&] {
         PutTree({{".git/HEAD", "ref"}, {"node_modules/a.js", "a"}, {"._x", "m"}});
       },
       "e1", "vault: 源目录无业务文件，拒绝空树入库（防清空）"},
      {"bad name", [&] { Put("a.txt", "a"); }, "a/b", "vault: 项目名不得含路径分隔符"},
      {"existing project",
       [&] {
         std::string other = base_ + "/other";
         fs::create_directories(other);
         WriteTestFile(other + "/f", "f", 0644);
         ASSERT_TRUE(Lock(paths_, other, "taken"));
         Put("a.txt", "a");
       },
       "taken", "vault: 项目已存在: taken"},
  };
  for (auto& c : cases) {
    fs::remove_all(src_);
    fs::create_directories(src_);
    c.prepare();
    auto before = Listing(src_);
    auto got = Lock(paths_, src_, c.project);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(Listing(src_), before) << c.name;
  }
  // The refused second ingest left the first project as it was.
  EXPECT_TRUE(Verify(paths_, "taken").value_or(false));

  auto missing = Lock(paths_, base_ + "/nope", "n1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "vault: 源目录无效: " + base_ + "/nope");
}

TEST_F(Ingest, RefusedOnAnUninitialisedStore) {
  fs::remove(root_ + "/master.vxk");
  Put("a.txt", "a");
  auto got = Lock(paths_, src_, "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "vault: 库未初始化（缺 " + root_ +
                "/master.vxk）。下一步: 1) 执行 varnox init（App：点「初始化」）  2) 已有库请从 " + root_ +
                "/backups 恢复 master.vxk  3) 之后再 lock");
  EXPECT_TRUE(Exists(src_ + "/a.txt"));
}

TEST_F(Ingest, SealCopyAloneWhenTheMasterKeyIsUnusable) {
  WriteTestFile(root_ + "/master.vxk", "damaged", 0600);
  Put("a.txt", "a");
  auto meta = Lock(paths_, src_, "s1");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_FALSE(Exists(paths_.dekPath("s1")));
  EXPECT_TRUE(Exists(Dir("s1") + "/dek.seal"));

  fs::remove(paths_.sealPub());
  Put("b.txt", "b");
  auto none = Lock(paths_, src_, "s2");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vault: 入库需要可用 master 或封装密钥对（先 varnox seal init / 配置口令）");
  EXPECT_FALSE(Exists(Dir("s2") + "/objects"));
  EXPECT_TRUE(Exists(src_ + "/b.txt"));
}

class Verifying : public Ingest {
 protected:
  void SetUp() override {
    Ingest::SetUp();
    PutTree({{"src/a.c", "A"}, {"src/b.c", "B"}, {"z.txt", "Z"}});
    ASSERT_TRUE(Lock(paths_, src_, "v"));
  }
  std::string Obj(const std::string& module, const std::string& content) {
    return paths_.objPath("v", module, HexEncode(crypto::SM3(content)));
  }
  void EditMeta(const std::function<void(Json&)>& edit) {
    auto j = ParseJson(ReadTestFile(paths_.metaPath("v"))).value();
    edit(j);
    WriteTestFile(paths_.metaPath("v"), JsonRecord(j), 0600);
  }
  std::string VerifyErr() {
    auto r = Verify(paths_, "v");
    EXPECT_FALSE(r);
    return r ? "" : r.error().message();
  }
};

TEST_F(Verifying, MissingObjectNamesTheEntry) {
  fs::remove(Obj("src", "B"));
  EXPECT_EQ(VerifyErr(), "缺失对象 src/b.c（objects/src/" + HexEncode(crypto::SM3("B")) + "）");
}

// On the pool, verify says exactly what one thread says: the same success record, and with
// several broken objects the first broken file in manifest order.
TEST_F(Ingest, VerifyOnThePoolSaysWhatOneThreadSays) {
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 300; ++i) tree[Sprintf("m%d/f%03d.txt", i % 3, i)] = Sprintf("content %d", i);
  PutTree(tree);
  ASSERT_TRUE(Lock(paths_, src_, "p"));
  auto dek = loadDEKThroughMaster(paths_, "p");
  ASSERT_TRUE(dek);
  auto man = loadManifest(paths_, "p", *dek);
  ASSERT_TRUE(man);
  auto objOf = [&](size_t i) { return paths_.objPath("p", man->Files[i].Module, man->Files[i].SM3); };
  testutil::ScopedEnv env;
  auto run = [&](const char* jobs) {
    env.Set(std::string(settings::kJobs.name), jobs ? std::optional<std::string>(jobs) : std::nullopt);
    auto r = Verify(paths_, "p");
    return r ? std::string("ok") : r.error().message();
  };
  auto lastAudit = [&] {  // the time and the chain masked
    Json j = AuditLines(root_).back();
    for (const char* k : {"ts", "hash", "prev_hash"}) j.erase(k);
    return JsonCompact(j);
  };
  ASSERT_EQ(run("1"), "ok");
  std::string one = lastAudit();
  EXPECT_NE(one.find("\"verify\""), std::string::npos) << one;
  ASSERT_EQ(run(nullptr), "ok");
  EXPECT_EQ(lastAudit(), one);
  // Broken late, then early: a missing object and one sealed for another file.
  fs::remove(objOf(250));
  std::string late = run("1");
  EXPECT_TRUE(late.starts_with("缺失对象 " + man->Files[250].Path)) << late;
  fs::copy_file(objOf(1), objOf(40), fs::copy_options::overwrite_existing);
  std::string early = run("1");
  EXPECT_TRUE(early.starts_with("解封失败 " + man->Files[40].Path + ": ")) << early;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(run("8"), early);
    EXPECT_EQ(run(nullptr), early);
  }
}

// Lock on the pool stores what it stores on one thread: the same manifest, records and
// objects (sealed under a fresh random key each time, so compared by their opened content).
TEST_F(Ingest, LockOnThePoolStoresWhatOneThreadStores) {
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 120; ++i) tree[Sprintf("m%d/f%03d.txt", i % 4, i)] = Sprintf("body %d", i % 50);
  tree[".env"] = "K=v";
  // Large files go through in pieces, hashed and sealed at once; two with equal content in
  // one module share an object sealed under the later path.
  const size_t piece = crypto::kStreamPiece;
  std::string big(static_cast<size_t>(kStreamAbove) + 1, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4099);
  tree["m0/big.bin"] = big;
  tree["m0/big-twin.bin"] = big;
  tree["m1/big.bin"] = big.substr(0, big.size() - 1) + std::string(3 * piece + 16, 'x');
  testutil::ScopedEnv env;
  struct Stored {
    std::map<std::string, std::string> plainFiles;  // records in the clear, times masked
    std::map<std::string, std::string> objects;     // object path -> opened content
    std::string manifest;
  };
  auto lockAs = [&](const std::string& project, const std::optional<std::string>& jobs) {
    env.Set(std::string(settings::kJobs.name), jobs);
    PutTree(tree);
    EXPECT_TRUE(Lock(paths_, src_, project));
    Stored out;
    auto dek = loadDEKThroughMaster(paths_, project);
    EXPECT_TRUE(dek);
    auto man = loadManifest(paths_, project, *dek);
    EXPECT_TRUE(man);
    for (const auto& e : man->Files)
      out.manifest +=
          Sprintf("%s %s %d %s %d %d\n", e.Path, e.Module, e.Size, e.SM3, int64_t(e.Mode), int64_t(e.Secret));
    objectCandidateIndex index = buildObjectCandidateIndex(*man);
    for (const auto& e : man->Files)
      out.objects[e.Module + "/" + e.SM3] = *openManifestFile(paths_, project, index, *dek, e);
    std::string dir = paths_.ProjectDir(project);
    for (auto& f : fs::recursive_directory_iterator(dir)) {
      if (!f.is_regular_file()) continue;
      std::string rel = fs::relative(f.path(), dir).string();
      if (rel.starts_with("objects/")) {
        EXPECT_TRUE(out.objects.count(rel.substr(8))) << rel;
        continue;
      }
      if (rel.ends_with(".enc") || rel.starts_with("dek.")) continue;  // under the random key
      std::string text = ReadTestFile(f.path().string());
      if (rel == "meta.json") {
        Json j = ParseJson(text).value();
        for (const char* k : {"id", "created_at", "updated_at"}) j.erase(k);
        text = JsonRecord(j);
      }
      out.plainFiles[rel] = text;
    }
    return out;
  };
  Stored one = lockAs("p1", "1");
  Stored all = lockAs("p2", std::nullopt);
  EXPECT_EQ(all.manifest, one.manifest);
  EXPECT_EQ(all.objects, one.objects);
  EXPECT_EQ(all.plainFiles, one.plainFiles);
  EXPECT_EQ(one.objects.size(), 103u);  // module and content pairs, and .env
  EXPECT_TRUE(one.plainFiles.count("meta.json"));
  for (const char* project : {"p1", "p2"}) {
    auto dek = loadDEKThroughMaster(paths_, project);
    ASSERT_TRUE(dek);
    std::string sealed = ReadTestFile(paths_.objPath(project, "m0", HexEncode(crypto::SM3(big))));
    SecretBytes key = moduleFileKey(*dek, project, "m0");
    EXPECT_TRUE(crypto::OpenFileBound(key.view(), sealed, "m0/big.bin", project)) << project;
    EXPECT_TRUE(Verify(paths_, project).value_or(false)) << project;
  }
}

// A large file that changes between its two reads, or whose read fails, leaves nothing in
// the object folder and fails with the error one thread gives; one that reads the same twice
// gives its object, named once placed.
TEST_F(Ingest, LargeFileChangedOrUnreadableLeavesNoObject) {
  testutil::ScopedEnv env;
  const std::string dir = paths_.Root + "/large-objects";
  const std::string a(static_cast<size_t>(kStreamAbove) + 77, 'a'), b(a.size(), 'b');
  const uint64_t piece = crypto::kStreamPiece;
  auto dek = crypto::RandomKey();
  ASSERT_TRUE(dek);
  struct Case {
    std::string name;
    bool changes;
    uint64_t fails_from;
    std::string error;
  };
  Case cases[] = {
      {"changed between the reads", true, UINT64_MAX, "vault: 文件在读取中被改动，拒绝写入对象: m0/f.bin"},
      {"read fails", false, 3 * piece, "read failed"},
      {"first read fails", false, 0, "read failed"},
  };
  for (const char* jobs : {"1", "8"}) {
    env.Set(std::string(settings::kJobs.name), jobs);
    for (const auto& c : cases) {
      std::atomic<int> starts{0};
      crypto::ReadAt src = [&](uint64_t off, char* buf, size_t cap) -> Result<size_t> {
        // Each read of the file starts at 0 on its own thread, or one after the other.
        static thread_local int which = 0;
        if (off == 0) which = starts++;
        if (off >= c.fails_from) return Fail("read failed");
        const std::string& from = c.changes && which > 0 ? b : a;
        size_t n = std::min<size_t>(cap, from.size() - std::min<uint64_t>(off, from.size()));
        std::memcpy(buf, from.data() + off, n);
        return n;
      };
      auto sealed = sealLargeObjectAt(dir, "p", *dek, "m0", "m0/f.bin", src);
      ASSERT_FALSE(sealed) << c.name;
      EXPECT_EQ(sealed.error().message(), c.error) << c.name << " jobs " << jobs;
      EXPECT_TRUE(!fs::exists(dir + "/objects/m0") || fs::is_empty(dir + "/objects/m0")) << c.name;
    }
    auto sealed = sealLargeObjectAt(dir, "p", *dek, "m0", "m0/f.bin", [&](uint64_t off, char* buf, size_t cap) {
      size_t n = std::min<size_t>(cap, a.size() - std::min<uint64_t>(off, a.size()));
      std::memcpy(buf, a.data() + off, n);
      return Result<size_t>(n);
    });
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->sum, HexEncode(crypto::SM3(a)));
    EXPECT_EQ(sealed->size, static_cast<int64_t>(a.size()));
    EXPECT_TRUE(fs::is_empty(dir + "/objects/m0"));
    ASSERT_TRUE(sealed->file.Place(sealed->path));
    SecretBytes key = moduleFileKey(*dek, "p", "m0");
    auto opened = crypto::OpenFileBound(key.view(), ReadTestFile(sealed->path), "m0/f.bin", "p");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened == a);
    fs::remove_all(dir);
  }
}

TEST_F(Verifying, ObjectOfAnotherFileFailsToUnseal) {
  fs::copy_file(Obj("src", "A"), Obj("src", "B"), fs::copy_options::overwrite_existing);
  EXPECT_TRUE(VerifyErr().starts_with("解封失败 src/b.c: "));
}

TEST_F(Verifying, LegacyFlatObjectIsReadInstead) {
  std::string sum = HexEncode(crypto::SM3("Z"));
  fs::rename(Obj("_root", "Z"), paths_.objPathLegacy("v", sum));
  EXPECT_TRUE(Verify(paths_, "v").value_or(false));
}

TEST_F(Verifying, RecordMismatches) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"wrong vault hash", [](Json& j) { j["vault_hash"] = std::string(64, '0'); }, "vault_hash 不符 got="},
      {"empty vault hash is no longer a pass", [](Json& j) { j["vault_hash"] = ""; },
       "vault_hash 为空，拒绝跳过根校验"},
      {"file count", [](Json& j) { j["file_count"] = 7; }, "meta.file_count 与清单不一致"},
  };
  std::string orig = ReadTestFile(paths_.metaPath("v"));
  for (auto& c : cases) {
    EditMeta(c.edit);
    EXPECT_TRUE(VerifyErr().starts_with(c.want_prefix)) << c.name;
    WriteTestFile(paths_.metaPath("v"), orig, 0600);
  }
  EXPECT_TRUE(Verify(paths_, "v").value_or(false));
}

TEST_F(Verifying, SealSignatureChecks) {
  auto meta = loadMeta(paths_, "v").value();
  auto sig = SealSign(paths_, "", crypto::SM3(meta.VaultHash));
  ASSERT_TRUE(sig) << sig.error().message();
  std::string sigPath = Dir("v") + "/vault.sig";
  WriteTestFile(sigPath, *sig, 0600);
  EXPECT_TRUE(Verify(paths_, "v").value_or(false));

  std::string bad = *sig;
  bad[bad.size() / 2] ^= 1;
  WriteTestFile(sigPath, bad, 0600);
  EXPECT_TRUE(VerifyErr().starts_with("verify: vault.sig 验签失败: "));

  EditMeta([](Json& j) { j["vault_hash"] = "  "; });
  EXPECT_EQ(VerifyErr(), "verify: vault_hash 为空，拒绝验签（空摘要的签名可被重放）");
  fs::remove(sigPath);
}

TEST_F(Verifying, ModuleForm) {
  EXPECT_TRUE(VerifyModule(paths_, "v", "src").value_or(false));
  for (const char* bad : {"", "a/b", "..", "a\\b"}) {
    auto r = VerifyModule(paths_, "v", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string("缺少模块 merkle: ") + bad);
  }
  auto none = VerifyModule(paths_, "v", "nomod");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "缺少模块 merkle: nomod");

  auto j = ParseJson(ReadTestFile(Dir("v") + "/modules/src.merkle.json")).value();
  j["root"] = std::string(64, 'a');
  WriteTestFile(Dir("v") + "/modules/src.merkle.json", JsonRecord(j), 0600);
  auto r = VerifyModule(paths_, "v", "src");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("模块 src Merkle 不符 got=")) << r.error().message();
}

TEST_F(Verifying, ManifestUnderAnotherKeyGetsTheBackupHint) {
  auto other = crypto::RandomKey().value();
  auto man = loadManifest(paths_, "v", DEK("v")).value();
  ASSERT_TRUE(saveManifest(paths_, "v", man, other));
  std::string backups = root_ + "/backups";
  auto r = loadManifest(paths_, "v", DEK("v"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "vault: 清单解封 MAC 失败 project=v；若刚 rekey 请从 " + backups + "/*.vxbk 恢复: crypto: MAC 校验失败");
  EXPECT_TRUE(Is(r.error(), crypto::ErrMAC));
}

TEST_F(Verifying, StatusAndList) {
  auto st = ProjectStatus(paths_, "v");
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> keys;
  for (auto& [k, v] : st->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bytes_plain", "dek_env", "dek_seal", "file_count", "format", "master",
                                            "modules", "project", "secret_count", "session_state", "source_dir",
                                            "updated_at", "vault_hash"}));
  EXPECT_EQ((*st)["session_state"], "none");
  EXPECT_EQ((*st)["file_count"], 3);
  EXPECT_EQ((*st)["dek_env"], true);

  // A marker's key field is never shown; an expired session says so.
  Session s{.Project = "v", .StartedAt = Now(), .TTL = 1, .ExpiresAt = Now() - std::chrono::seconds(1), .DEK = "AAAA"};
  ASSERT_TRUE(saveSession(paths_, s));
  st = ProjectStatus(paths_, "v");
  ASSERT_TRUE(st);
  EXPECT_FALSE((*st)["session"].contains("dek_b64"));
  EXPECT_EQ((*st)["session"]["project"], "v");
  EXPECT_EQ((*st)["session_expired"], true);
  EXPECT_EQ((*st)["session_state"], "expired");
  fs::remove(paths_.SessionMarker("v"));

  // Only dek.seal left and no master key file: the long repair hint.
  fs::remove(paths_.dekPath("v"));
  fs::rename(root_ + "/master.vxk", root_ + "/master.vxk.away");
  st = ProjectStatus(paths_, "v");
  ASSERT_TRUE(st);
  EXPECT_EQ(
      (*st)["dek_heal_hint"],
      "仅有 dek.seal（无 dek.env）且库未初始化（缺 master.vxk）：先执行 varnox init（App：点「初始化」）；已有库请从 " +
          root_ + "/backups 恢复 master.vxk。注意：缺 master 时 keys heal-dek 无效");
  fs::rename(root_ + "/master.vxk.away", root_ + "/master.vxk");
  EXPECT_EQ((*ProjectStatus(paths_, "v"))["dek_heal_hint"],
            "仅有 dek.seal（无 dek.env）：请执行 varnox keys heal-dek v 补写双封装");

  auto missing = ProjectStatus(paths_, "ghost");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "vault: 项目不存在: ghost");

  fs::create_directories(paths_.Vault + "/half");  // an interrupted ingest: no meta.json
  EXPECT_EQ(List(paths_).value(), std::vector<std::string>{"v"});
  EXPECT_EQ(List(NewPaths(base_ + "/empty")).value(), std::vector<std::string>{});
}

// A rename must not leave an object sealed under a name that is no longer a candidate.
TEST_F(Verifying, RenamedFileObjectIsResealedUnderItsNewPath) {
  auto dek = DEK("v");
  auto before = loadManifest(paths_, "v", dek).value();
  Manifest after = before;
  for (auto& e : after.Files)
    if (e.Path == "src/a.c") e.Path = "src/renamed.c";
  auto write = [&](const Manifest& m) {
    ASSERT_TRUE(saveManifest(paths_, "v", m, dek));
    auto pm = saveMerkles(paths_, "v", m, dek).value();
    auto meta = loadMeta(paths_, "v").value();
    meta.ContentHash.clear();
    for (auto& e : m.Files) meta.ContentHash[e.Path] = e.SM3;
    meta.VaultHash = pm.Root;
    ASSERT_TRUE(saveMeta(paths_, "v", meta));
  };

  // The records as a writer that only adds missing objects would leave them: broken.
  write(after);
  auto broken = Verify(paths_, "v");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("解封失败 src/renamed.c")) << broken.error().message();

  auto n = resealStaleObjectsAt(Dir("v"), "v", dek, after, buildObjectCandidateIndex(before));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(Verify(paths_, "v").value_or(false));

  // ensureObjectAt keeps an object that opens and reseals one that does not.
  std::string sum = HexEncode(crypto::SM3("B"));
  std::string obj = paths_.objPath("v", "src", sum);
  std::string sealed = ReadTestFile(obj);
  ASSERT_TRUE(ensureObjectAt(Dir("v"), "v", dek, "src", sum, {"src/b.c"}, "B"));
  EXPECT_EQ(ReadTestFile(obj), sealed);
  ASSERT_TRUE(ensureObjectAt(Dir("v"), "v", dek, "src", sum, {"src/moved.c"}, "B"));
  EXPECT_NE(ReadTestFile(obj), sealed);
  auto idx = buildObjectCandidateIndex(Manifest{{FileEntry{.Path = "src/moved.c", .Module = "src", .SM3 = sum}}});
  EXPECT_EQ(openManifestFile(paths_, "v", idx, dek, FileEntry{.Path = "src/moved.c", .Module = "src", .SM3 = sum})
                .value_or(""),
            "B");
}

TEST_F(Verifying, SaveMetaWritesOnlyTheValidatedProject) {
  auto meta = loadMeta(paths_, "v").value();
  meta.ID = "../../escape";
  auto st = saveMeta(paths_, "v", meta);
  ASSERT_FALSE(st);
  EXPECT_FALSE(Exists(paths_.Vault + "/../../escape"));
  meta.ID = "v";
  EXPECT_FALSE(saveMeta(paths_, "../x", meta));
  EXPECT_TRUE(saveMeta(paths_, "v", meta));
}

}  // namespace
}  // namespace varnox::vault
