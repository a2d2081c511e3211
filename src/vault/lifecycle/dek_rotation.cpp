#include "vault/lifecycle/dek_rotation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/fault.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "platform/rename_exchange.h"
#include "vault/home/backup_internal.h"
#include "vault/home/lock_internal.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/seal_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/session.h"
#include "vault/session/settle_stage_internal.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/merkle_internal.h"
#include "vault/store/objects_internal.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;

void Step(std::string_view name) { (void)fault::Step("rekey", name); }

std::string BackupsDir(const Paths& paths) { return filepath::Join({paths.Root, "backups"}); }

KeyMeta DEKRecord(std::string_view project, int64_t version, std::string note) {
  return KeyMeta{.ID = dekKeyID(project),
                 .Name = "project-dek",
                 .Type = "dek",
                 .Project = std::string(project),
                 .Version = version,
                 .CreatedAt = nowUTC(),
                 .Revoked = false,
                 .Rotatable = true,
                 .Note = std::move(note)};
}

// Removes a staging folder on every way out: before the swap it holds the half-built new
// project, after it the old one.
struct StagingGuard {
  std::string dir;
  ~StagingGuard() {
    if (!dir.empty()) osfs::RemoveAll(dir);
  }
};

// Whether folders can be swapped in one step where the staging folder lives.
Result<bool> CanExchange(const std::string& staging) {
  std::string a = filepath::Join({staging, ".probe-a"}), b = filepath::Join({staging, ".probe-b"});
  if (auto st = fsutil::MkdirAll(a, 0700); !st) return Fail(st.error());
  if (auto st = fsutil::MkdirAll(b, 0700); !st) return Fail(st.error());
  auto swapped = platform::ExchangePaths(a, b);
  (void)rmdir(a.c_str());
  (void)rmdir(b.c_str());
  if (swapped) return true;
  if (Is(swapped.error(), platform::ErrExchangeUnsupported)) return false;
  return Fail(swapped.error());
}

// Files the rekey writes afresh; everything else of the project folder is carried over.
const std::set<std::string, std::less<>>& RewrittenNames() {
  static const std::set<std::string, std::less<>> names = {"objects",        "manifest.enc", "project.merkle.enc",
                                                           "project.merkle", "dek.env",      "dek.seal"};
  return names;
}

Status CarryOver(const std::string& from, const std::string& to) {
  if (auto st = fsutil::MkdirAll(to, 0700); !st) return st;
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (RewrittenNames().contains(name)) continue;
    fs::copy(it->path(), filepath::Join({to, name}), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return Fail(fsutil::PathError("copy", it->path().string(), ec.value()));
  }
  if (ec) return Fail(fsutil::PathError("open", from, ec.value()));
  return Ok();
}

Result<int> RekeyLocked(const Paths& paths, std::string_view project, int& count) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());
  // A settle whose move onto the live records was interrupted is finished first: its staged
  // records are sealed under the old key and must not land on the re-encrypted project.
  if (auto resumed = resumeCommitsUnderLock(paths, project); !resumed) return Fail(resumed.error());
  if (auto st = checkOp(paths, project, OpRekey); !st) return Fail(st.error());
  if (auto st = AutoBackup(paths); !st) return Fail(Errorf("vault: rekey 前备份失败，已中止: %w", st.error()));
  Step("backup");

  auto master = loadMaster(paths);
  if (!master) return Fail(master.error());
  auto old_dek = loadDEK(paths, project, *master);
  if (!old_dek) return Fail(old_dek.error());
  auto man = loadManifest(paths, project, *old_dek);
  if (!man) return Fail(man.error());
  auto new_dek = drawRandom(32);
  if (!new_dek) return Fail(new_dek.error());
  objectCandidateIndex index = buildObjectCandidateIndex(*man);

  // The new records go to a copy of the project folder, which replaces the live one only
  // once it is complete and verified; the old objects stay untouched until then.
  std::string staging =
      filepath::Join({stagingRoot(paths), ".rekey-" + std::string(project) + "-" + StampUTCMillis(Now())});
  if (auto st = fsutil::MkdirAll(staging, 0700); !st) return Fail(st.error());
  StagingGuard guard{staging};
  auto exchange = CanExchange(staging);
  if (!exchange) return Fail(exchange.error());
  // A test's fault injector may refuse the staged form to exercise the in-place one.
  bool staged_mode = *exchange && fault::Step("rekey-staged");
  Paths target = paths;
  if (staged_mode) {
    target.Vault = staging;
    if (auto st = CarryOver(paths.ProjectDir(project), target.ProjectDir(project)); !st) return Fail(st.error());
  }
  Step("staging");

  std::string target_dir = target.ProjectDir(project);
  std::set<std::string> done;
  std::vector<const FileEntry*> todo;  // one entry per object, manifest order
  for (const auto& e : man->Files)
    if (done.insert(objectIndexKey(e.Module, e.SM3)).second) todo.push_back(&e);
  // Objects are opened and sealed again on the pool, two per worker at a time (each object
  // is read and rewritten by one worker alone); the steps after them are taken here, in
  // manifest order, and a failure is the first failing object's, as on one thread.
  const size_t batchSize = static_cast<size_t>(Jobs()) * 2;
  for (size_t at = 0; at < todo.size(); at += batchSize) {
    size_t n = std::min(batchSize, todo.size() - at);
    std::vector<char> written(n, 0);
    atomicfile::Batch batch;  // the batch's folders are synced once, before its steps
    auto st = ForEachIndex(n, [&](size_t i) -> Status {
      const FileEntry& e = *todo[at + i];
      bool opened = true;
      auto wst = resealObjectInto(paths, project, index, *old_dek, target_dir, *new_dek, e, &batch, &opened);
      if (!opened) return Fail(Errorf("vault: 解对象失败 %s: %w", e.Path, wst.error()));
      if (wst) written[i] = 1;
      return wst;
    });
    batch.Sync();
    for (size_t i = 0; i < n && written[i]; ++i) {
      ++count;
      Step("object");
    }
    if (!st) return Fail(st.error());
  }

  if (auto st = saveManifest(target, project, *man, *new_dek); !st) return Fail(st.error());
  Step("manifest");
  if (auto st = saveMerkles(target, project, *man, *new_dek); !st) return Fail(st.error());
  Step("merkles");
  if (auto st = saveDEK(target, project, *new_dek, *master); !st) return Fail(st.error());
  Step("dek-env");
  bool sealed = false;
  if (auto has = SealStatus(paths); has && *has) {
    if (auto ct = SealWrapDEK(paths, *new_dek)) {
      if (auto st = SaveSealWrapped(target, project, *ct); !st) return Fail(st.error());
      sealed = true;
    }
  }
  // A dek.seal of the old key would open nothing any more and mislead heal; it goes.
  if (!sealed && !staged_mode) (void)unlink(filepath::Join({target_dir, "dek.seal"}).c_str());
  Step("dek-seal");

  auto verifyFailure = [&](const Error& e) {
    return Fail(Errorf("vault: rekey 后 verify 失败（请从 %s 恢复；勿在会话中 rekey）: %v", BackupsDir(paths), e));
  };
  if (staged_mode) {
    if (auto v = verifyWithDEK(target, project, *new_dek); !v) return verifyFailure(v.error());
    Step("verified");
    if (auto st = platform::ExchangePaths(paths.ProjectDir(project), target_dir); !st) return Fail(st.error());
    Step("swapped");
  }

  int64_t version = 1;
  if (auto keys = readKeys(paths)) {
    for (const auto& k : *keys)
      if (k.ID == dekKeyID(project)) {
        version = k.Version + 1;
        break;
      }
  }
  (void)UpsertKey(paths, DEKRecord(project, version, Sprintf("DEK 本体已 rekey（对象 %d）", count)));
  Step("registry");
  Json f = Json::object();
  f["project"] = std::string(project);
  f["objects"] = count;
  (void)Audit(paths, "dek-rekey", std::move(f));
  Step("audit");
  dropSessionDEK(paths, project);
  (void)unlink(paths.SessionMarker(project).c_str());
  Step("session");

  if (!staged_mode) {
    if (auto v = verifyWithDEK(paths, project, *new_dek); !v) return verifyFailure(v.error());
  }
  return count;
}

}  // namespace

Status RotateDEK(const Paths& paths, std::string_view project) {
  if (auto st = ValidateProjectID(project); !st) return st;
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());
  auto master = loadMaster(paths);
  if (!master) return Fail(master.error());
  auto dek = loadDEK(paths, project, *master);
  if (!dek) return Fail(dek.error());
  if (auto st = saveDEK(paths, project, *dek, *master); !st) return st;
  if (auto has = SealStatus(paths); has && *has) {
    if (auto ct = SealWrapDEK(paths, *dek)) (void)SaveSealWrapped(paths, project, *ct);
  }
  (void)ensureKey(paths, DEKRecord(project, 2, "封装层已轮换"));
  Json f = Json::object();
  f["project"] = std::string(project);
  (void)Audit(paths, "dek-rotate", std::move(f));
  return AutoBackup(paths);
}

Result<int> RekeyDEK(const Paths& paths, std::string_view project, int* count) {
  int n = 0;
  auto r = RekeyLocked(paths, project, n);
  if (count) *count = n;
  return r;
}

Status HealDEK(const Paths& paths, std::string_view project) {
  if (auto st = ValidateProjectID(project); !st) return st;
  // Held so that a heal never runs beside a rekey: it could write the old key into dek.env.
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());
  DEKWrap w = DEKWrapState(paths, project);
  if (w.env) return Fail("vault: dek.env 已存在，无需修复");
  if (!w.seal)
    return Fail(Sprintf("vault: 项目 %s 无 dek.seal，无法自愈（请从 %s 恢复 dek.env）", project, BackupsDir(paths)));
  if (auto st = AutoBackup(paths); !st) return Fail(Errorf("vault: heal-dek 前备份失败，已中止: %w", st.error()));
  auto master = loadMaster(paths);
  if (!master) return Fail(master.error());
  auto dek = loadDEK(paths, project, *master);
  if (!dek) return Fail(dek.error());
  if (auto st = saveDEK(paths, project, *dek, *master); !st) return st;
  (void)ensureKey(paths, DEKRecord(project, 1, "dek.env 已从 dek.seal 补写（双写恢复）"));
  Json f = Json::object();
  f["project"] = std::string(project);
  (void)Audit(paths, "dek-heal", std::move(f));
  return Ok();
}

}  // namespace varnox::vault
