// Export, release and read through the built varnox: lines, modes, the mount marker and the
// export record, refusals that leave nothing behind, partial exports that stay recorded, and
// a release that seals an unsettled workspace before the project leaves the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;
using varnox::Json;
using varnox::ParseJson;

const std::vector<std::string> kNoCode = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};

class Export : public e2e::HomeTest {
 protected:
  e2e::Out V(std::vector<std::string> args) { return Run(std::move(args), kNoCode); }
  void InitAndLock() {
    ASSERT_EQ(V({"init"}).code, 0);
    Put("app/a.txt", "alpha\n");
    Put("app/run.sh", "#!/bin/sh\n");
    chmod((src_ + "/app/run.sh").c_str(), 0755);
    Put("app/ro.txt", "read only\n");
    chmod((src_ + "/app/ro.txt").c_str(), 0444);
    Put("app/empty.py", "");
    Put(".env", "TOKEN=1\n");
    Put(".github/ci.yml", "on: push\n");
    originals_ = base_ + "/orig";
    fs::copy(src_, originals_, fs::copy_options::recursive);
    auto lock = V({"lock", src_, "p"});
    ASSERT_EQ(lock.code, 0) << lock.err;
  }
  std::vector<Json> Records() {
    auto j = ParseJson(Slurp(root_ + "/control/exports.json"));
    std::vector<Json> out;
    if (j && j->is_array())
      for (auto& e : *j) out.push_back(e);
    return out;
  }
  std::vector<Json> Events(const std::string& name) {
    std::vector<Json> out;
    for (auto& j : AuditLines("vault.jsonl"))
      if (j.value("event", "") == name) out.push_back(j);
    return out;
  }
  std::string originals_;
};

TEST_F(Export, ExportWritesFilesMarkerAndRecord) {
  InitAndLock();
  std::string dest = base_ + "/out";
  auto r = V({"export", "p", dest, "--bogus"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "exported 5 files → " + dest + " (outside=false modules=[])\n");
  EXPECT_EQ(Mode(dest), 0700u);
  EXPECT_EQ(Mode(dest + "/app"), 0700u);
  EXPECT_EQ(Mode(dest + "/app/a.txt"), 0600u);
  EXPECT_EQ(Mode(dest + "/app/run.sh"), 0700u);
  EXPECT_EQ(Mode(dest + "/app/ro.txt"), 0600u);
  EXPECT_EQ(Slurp(dest + "/app/a.txt"), "alpha\n");
  EXPECT_EQ(Slurp(dest + "/.github/ci.yml"), "on: push\n");
  EXPECT_TRUE(Exists(dest + "/app/empty.py"));
  EXPECT_FALSE(Exists(dest + "/.env"));  // secret files need --allow-sensitive
  EXPECT_EQ(Slurp(dest + "/.varnox-mount.json"), R"({"format":"vxpack2","project_id":"p"})");
  EXPECT_EQ(Mode(dest + "/.varnox-mount.json"), 0600u);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["dest"], dest);
  EXPECT_TRUE(recs[0]["files"].is_null());
  auto ev = Events("export");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["files"], 5);
  EXPECT_EQ(ev[0]["outside"], false);
  EXPECT_TRUE(ev[0]["modules"].is_null());

  // A relative destination: recorded absolute, printed and audited as given.
  fs::create_directories(base_ + "/cwd");
  auto sh = Exec({"/bin/sh", "-c", "cd " + base_ + "/cwd && " + Bin("bin/varnox") + " export p out2 --allow-sensitive"},
                 kNoCode);
  ASSERT_EQ(sh.code, 0) << sh.err;
  EXPECT_EQ(sh.out, "exported 6 files → out2 (outside=false modules=[])\n");
  EXPECT_EQ(Slurp(base_ + "/cwd/out2/.env"), "TOKEN=1\n");
  EXPECT_EQ(Records().back()["dest"], base_ + "/cwd/out2");
  EXPECT_EQ(Events("export").back()["dest"], "out2");

  auto none = V({"export", "p", base_ + "/none", "--module", "nosuch"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, "exported 0 files → " + base_ + "/none (outside=false modules=[nosuch])\n");
  EXPECT_EQ(Events("export").back()["files"], 0);
}

TEST_F(Export, RefusalsLeaveNothingBehind) {
  InitAndLock();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  fs::create_directories(base_ + "/target");
  fs::create_symlink(base_ + "/target", base_ + "/link");
  fs::create_directories(base_ + "/d");
  fs::create_symlink(base_ + "/target", base_ + "/d/app");
  std::vector<Case> cases = {
      {{"export", "p"}, "usage: varnox export <project> <dest>"},
      {{"export", "p", base_ + "/o", "--outside"}, "export: --outside 会把项目移出保险库"},
      {{"export", "p", base_ + "/o", "--outside", "--allow-sensitive", "--module", "app"},
       "export: --outside 会把项目移出保险库"},
      {{"export", "p", root_ + "/vault/x"}, "vault: 导出目标位于库根内，拒绝: "},
      {{"export", "p", base_ + "/d"}, "vault: 导出目标路径含符号链接，拒绝写入: "},
      {{"release"}, "usage: varnox release <project> [--code c]"},
      {{"read", "p"}, "usage: varnox read <project> <relpath> [--out f]"},
      {{"read", "p", "app/a.txt"}, "op denied by session state"},
      {{"read", "p", "../x"}, "vault: 路径非法"},
      {{"export", "../p", base_ + "/o"}, "vault: "},
  };
  for (const auto& c : cases) {
    auto r = V(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(base_ + "/target/a.txt"));  // nothing written through d/app
  EXPECT_FALSE(Exists(base_ + "/o"));
  EXPECT_FALSE(Exists(root_ + "/vault/x"));
  ExpectVerifyOK("p", kNoCode);

  // A live session refuses export and release.
  ASSERT_EQ(V({"work", "start", "p"}).code, 0);
  for (auto args : {std::vector<std::string>{"export", "p", base_ + "/live"},
                    std::vector<std::string>{"release", "p", "--dest", base_ + "/live"}}) {
    auto r = V(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("op denied by session state"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(base_ + "/live"));
}

TEST_F(Export, ReadGivesStoredBytesOfReleasedFilesOnly) {
  InitAndLock();
  ASSERT_EQ(V({"work", "start", "p", "--only", "app/a.txt,.env", "--full"}).code, 0);
  WriteFile(root_ + "/plain/p/app/a.txt", "edited in the workspace\n");
  auto r = V({"read", "p", "app/a.txt"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "alpha\n");
  auto out = V({"read", "p", "app/a.txt", "--out", base_ + "/copy.txt"});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(Slurp(base_ + "/copy.txt"), "alpha\n");
  EXPECT_EQ(Mode(base_ + "/copy.txt"), 0600u);
  struct Case {
    std::string rel, err, reason;
  };
  for (const auto& c : std::vector<Case>{
           {".env", "vault: 含密文件默认不可按需读取", "secret-file"},
           {"app/run.sh", "vault: 本次会话未放行 app/run.sh（work start 只物化了被授权的文件）",
            "not-released-in-session"},
           {"a..b", "vault: 路径非法", ""},
       }) {
    auto d = V({"read", "p", c.rel});
    EXPECT_EQ(d.code, 1);
    EXPECT_NE(d.err.find(c.err), std::string::npos) << d.err;
    if (!c.reason.empty()) EXPECT_EQ(Events("read-denied").back()["reason"], c.reason);
  }
  auto ok = Events("read");
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0]["size"], 6);
  EXPECT_EQ(ok[0]["result"], "ok");
}

TEST_F(Export, ReleaseMovesEverythingOutAndLeavesNoTrace) {
  InitAndLock();
  // Verification fails: nothing written, nothing removed.
  std::string obj;
  for (auto& e : fs::recursive_directory_iterator(root_ + "/vault/p/objects"))
    if (e.is_regular_file()) obj = e.path().string();
  std::string saved = Slurp(obj);
  WriteFile(obj, saved + "x");
  auto bad = V({"release", "p", "--dest", base_ + "/rel"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("vault: 校验未通过，拒绝移出保险库: "), std::string::npos) << bad.err;
  EXPECT_FALSE(Exists(base_ + "/rel"));
  EXPECT_TRUE(Exists(root_ + "/vault/p/meta.json"));
  WriteFile(obj, saved);

  // An unsettled workspace without a live session is sealed before the release.
  WriteFile(root_ + "/plain/p/notes.txt", "unsettled\n");
  auto r = V({"release", "p", "--dest", base_ + "/rel"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "released 6 files to " + base_ + "/rel and removed vault pack\n");
  for (const char* rel : {"app/a.txt", "app/run.sh", "app/ro.txt", "app/empty.py", ".env", ".github/ci.yml"})
    EXPECT_EQ(Slurp(base_ + "/rel/" + rel), Slurp(originals_ + "/" + rel)) << rel;
  EXPECT_FALSE(Exists(root_ + "/vault/p"));
  EXPECT_FALSE(Exists(root_ + "/plain/p"));
  EXPECT_FALSE(Exists(root_ + "/plain/.varnox-active-p"));
  EXPECT_FALSE(Exists(src_ + "/.varnox-mount.json"));
  EXPECT_EQ(Slurp(root_ + "/keystore/keys.json").find("dek-p"), std::string::npos);
  int containers = 0;
  for (auto& e : fs::recursive_directory_iterator(root_ + "/quarantine"))
    if (e.path().extension() == ".vxq") ++containers;
  EXPECT_EQ(containers, 1);
  EXPECT_FALSE(Exists(root_ + "/control/exports.json"));
}

TEST_F(Export, PartialExportIsRecordedAndAudited) {
  InitAndLock();
  std::string dest = base_ + "/part";
  fs::create_directories(dest + "/app/run.sh");
  auto r = V({"export", "p", dest});
  EXPECT_EQ(r.code, 1);
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["dest"], dest);
  EXPECT_TRUE(Exists(dest + "/.varnox-mount.json"));
  auto ev = Events("export");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_GT(ev[0]["files"].get<int>(), 0);
  EXPECT_TRUE(ev[0].contains("err"));
}

}  // namespace
