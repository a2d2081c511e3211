#include "vault/session/settle_stage_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/fault.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/timefmt.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "vault/home/crash_point.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/store/objects_internal.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

constexpr size_t kStampLen = 19;  // yyyymmdd-hhmmss.mmm

// A step of the record swap; a test's fault injector may fail it.
Status Step(std::string_view name) { return fault::Step("settle-swap", name); }

bool IsFile(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Moves a staged file over its live name; when the rename fails the bytes are copied
// through the atomic write instead (the staged file then stays until the folder goes).
// With a batch, the live folder is synced by the batch's Sync instead, once for many files.
Status MoveOver(const std::string& from, const std::string& to, atomicfile::Batch* batch = nullptr) {
  if (rename(from.c_str(), to.c_str()) == 0) {
    if (batch)
      batch->AddDir(filepath::Dir(to));
    else
      osfs::SyncDir(filepath::Dir(to));
    return Ok();
  }
  Error renameErr = fsutil::PathError("rename", from, errno);
  auto data = ReadWholeFile(from);
  if (!data) return Fail(renameErr);
  if (batch) return batch->Write(to, *data, 0600);
  return atomicfile::WriteFile(to, *data, 0600);
}

// The staged content objects as (module, sum) pairs.
std::vector<std::pair<std::string, std::string>> StagedObjects(const std::string& staging) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string root = filepath::Join({staging, "objects"});
  for (const auto& module : osfs::SortedNames(root)) {
    std::string mdir = filepath::Join({root, module});
    if (!osfs::IsRealDir(mdir)) continue;
    for (const auto& sum : osfs::SortedNames(mdir))
      if (IsFile(filepath::Join({mdir, sum}))) out.emplace_back(module, sum);
  }
  return out;
}

struct Journal {
  std::string project;
  std::string vaultHash;
  std::string previousHash;
};

Status WriteJournal(const std::string& staging, const Journal& j) {
  Json rec = Json::object();
  rec["project"] = j.project;
  rec["vault_hash"] = j.vaultHash;
  rec["previous_vault_hash"] = j.previousHash;
  return atomicfile::WriteFile(filepath::Join({staging, kCommitJournal}), JsonRecord(rec), 0600);
}

Result<Journal> ReadJournal(const std::string& staging) {
  auto data = ReadWholeFile(filepath::Join({staging, kCommitJournal}));
  if (!data) return Fail(data.error());
  auto j = ParseJson(*data, "vault: settle 提交日志: ");
  if (!j) return Fail(j.error());
  Journal out;
  try {
    out.project = j->at("project").get<std::string>();
    out.vaultHash = j->at("vault_hash").get<std::string>();
    out.previousHash = j->value("previous_vault_hash", std::string());
  } catch (const std::exception& e) {
    return Fail(std::string("vault: settle 提交日志: ") + e.what());
  }
  return out;
}

// Moves every staged record over the live one, in an order that a resumed run can repeat
// from any point: signature, manifest, Merkle files, objects, meta.json; then the journal
// goes, and last the staging folder.
Status ApplyStaged(const Paths& paths, std::string_view project, const std::string& staging, const Journal& j) {
  const std::string live = paths.ProjectDir(project);
  // A signature of the old vault hash no longer matches once the records change.
  std::string sig = filepath::Join({live, "vault.sig"});
  if (j.vaultHash != j.previousHash && IsFile(sig)) {
    if (unlink(sig.c_str()) != 0 && errno != ENOENT) return Fail(fsutil::PathError("remove", sig, errno));
    Json f = Json::object();
    f["project"] = std::string(project);
    f["previous_vault_hash"] = j.previousHash;
    f["vault_hash"] = j.vaultHash;
    (void)Audit(paths, "vault-sig-removed", std::move(f));
  }
  crashPoint("settle-swap-sig");

  if (auto st = Step("manifest"); !st) return st;
  std::string sman = filepath::Join({staging, "manifest.enc"});
  if (IsFile(sman))
    if (auto st = MoveOver(sman, filepath::Join({live, "manifest.enc"})); !st) return st;
  crashPoint("settle-swap-manifest");

  // The Merkle files and the objects are moved first and their folders synced once, before
  // meta.json, which makes the new records count.
  atomicfile::Batch moved;
  for (const char* name : {"project.merkle", "project.merkle.enc"}) {
    std::string from = filepath::Join({staging, name});
    if (IsFile(from)) (void)MoveOver(from, filepath::Join({live, name}), &moved);
  }
  std::string smods = filepath::Join({staging, "modules"});
  if (osfs::IsRealDir(smods)) {
    std::string lmods = filepath::Join({live, "modules"});
    (void)fsutil::MkdirAll(lmods, 0700);
    for (const auto& name : osfs::SortedNames(smods))
      (void)MoveOver(filepath::Join({smods, name}), filepath::Join({lmods, name}), &moved);
  }
  crashPoint("settle-swap-merkle");

  if (auto st = Step("objects"); !st) return st;
  for (const auto& [module, sum] : StagedObjects(staging)) {
    std::string dir = filepath::Join({live, "objects", module});
    if (auto st = fsutil::MkdirAll(dir, 0700); !st) return st;
    if (auto st = MoveOver(filepath::Join({staging, "objects", module, sum}), filepath::Join({dir, sum}), &moved); !st)
      return st;
    crashPoint("settle-swap-object");
  }
  moved.Sync();

  if (auto st = Step("meta"); !st) return st;
  std::string smeta = filepath::Join({staging, "meta.json"});
  if (IsFile(smeta))
    if (auto st = MoveOver(smeta, filepath::Join({live, "meta.json"})); !st) return st;
  crashPoint("settle-swap-meta");

  std::string journal = filepath::Join({staging, kCommitJournal});
  if (unlink(journal.c_str()) != 0 && errno != ENOENT) return Fail(fsutil::PathError("remove", journal, errno));
  osfs::SyncDir(staging);
  crashPoint("settle-swap-journal");
  osfs::RemoveAll(staging);
  return Ok();
}

Status ReadInto(ProjectSnapshot& snap, const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  auto data = ReadWholeFile(path);
  if (!data) return Fail(data.error());
  snap[path] = std::move(*data);
  return Ok();
}

}  // namespace

std::string stagingRoot(const Paths& paths) { return filepath::Join({paths.Vault, ".staging"}); }

std::string stagingProject(std::string_view name) {
  if (name.size() < kStampLen + 2) return "";
  std::string_view stamp = name.substr(name.size() - kStampLen);
  if (name[name.size() - kStampLen - 1] != '-' || !ParseStampUTC(stamp)) return "";
  return std::string(name.substr(0, name.size() - kStampLen - 1));
}

bool stagingHasJournal(const std::string& dir) { return IsFile(filepath::Join({dir, kCommitJournal})); }

Status verifyStaged(const Paths& paths, std::string_view project, const std::string& stagingDir, const SecretBytes& key,
                    const ProjectMerkle& merkle, int64_t wantCount) {
  auto man = loadManifestAt(stagingDir, project, key);
  if (!man) return Fail(man.error());
  int64_t got = static_cast<int64_t>(man->Files.size());
  if (got != wantCount || got == 0) return Fail(Sprintf("staging 文件数不一致 got=%d want=%d", got, wantCount));
  objectCandidateIndex index = buildObjectCandidateIndex(*man);
  // The objects the staging folder holds (mostly none), listed once instead of looked for
  // per entry.
  std::set<std::pair<std::string, std::string>> stagedObjects;
  for (auto& o : StagedObjects(stagingDir)) stagedObjects.insert(std::move(o));
  // On the pool; the first failing file in manifest order is the one reported.
  auto checked = ForEachIndex(man->Files.size(), [&](size_t i) -> Status {
    const FileEntry& e = man->Files[i];
    bool staged = !stagedObjects.empty() && stagedObjects.contains({e.Module, e.SM3});
    auto sum = hashManifestFileAt(staged ? stagingDir : paths.ProjectDir(project), project, index, key, e);
    if (!sum) return Fail(Errorf("staging 解封失败 %s: %w", e.Path, sum.error()));
    if (*sum != e.SM3) return Fail(Sprintf("staging 文件哈希不符 %s", e.Path));
    return Ok();
  });
  if (!checked) return Fail(checked.error());
  std::map<std::string, std::vector<std::string>> leaves;
  for (const auto& e : man->Files) leaves[e.Module].push_back(e.SM3);  // each checked above
  std::map<std::string, std::string> roots;
  for (auto& [m, l] : leaves) roots[m] = MerkleRoot(std::move(l));
  std::string root = projectRoot(roots);
  if (root != merkle.Root) return Fail(Sprintf("staging vault_hash 不符 got=%s", root));
  return Ok();
}

Result<ProjectSnapshot> snapshotProjectFiles(const Paths& paths, std::string_view project) {
  ProjectSnapshot snap;
  const std::string live = paths.ProjectDir(project);
  for (const char* name : {"manifest.enc", "project.merkle", "project.merkle.enc", "meta.json", "vault.sig"})
    if (auto st = ReadInto(snap, filepath::Join({live, name})); !st) return Fail(st.error());
  std::string mods = filepath::Join({live, "modules"});
  for (const auto& name : osfs::SortedNames(mods)) {
    std::string p = filepath::Join({mods, name});
    if (osfs::IsRealDir(p)) continue;
    if (auto st = ReadInto(snap, p); !st) return Fail(st.error());
  }
  return snap;
}

Status restoreProjectFiles(const ProjectSnapshot& snapshot) {
  for (const auto& [path, data] : snapshot) {
    if (auto st = fsutil::MkdirAll(filepath::Dir(path), 0700); !st) return st;
    if (auto st = atomicfile::WriteFile(path, data, 0600); !st) return st;
  }
  return Ok();
}

Result<std::string> commitSettle(const Paths& paths, std::string_view project, const SecretBytes& dek,
                                 const Manifest& next, const Manifest& old, const Meta& meta) {
  const std::string live = paths.ProjectDir(project);
  const std::string staging = filepath::Join({stagingRoot(paths), Sprintf("%s-%s", project, StampUTCMillis(Now()))});
  if (auto st = fsutil::MkdirAll(filepath::Join({staging, "objects"}), 0700); !st) return Fail(st.error());
  auto abandon = [&](Error e) -> Result<std::string> {
    osfs::RemoveAll(staging);
    return Fail(std::move(e));
  };

  // An object is sealed under one of its paths. When the paths that share it changed (a
  // rename, a deletion), it may no longer open under any new one: such objects are sealed
  // again in the staging folder, so the live store keeps serving the old records until the
  // swap.
  objectCandidateIndex oldIndex, newIndex;  // built side by side
  (void)ForEachIndex(2, [&](size_t i) -> Status {
    (i == 0 ? oldIndex : newIndex) = buildObjectCandidateIndex(i == 0 ? old : next);
    return Ok();
  });
  std::vector<std::pair<std::string, std::string>> copied;  // staged path, live bytes
  atomicfile::Batch staged;  // the staged objects' folders, synced once before the manifest
  for (const auto& [k, names] : newIndex) {
    auto it = oldIndex.find(k);
    if (it == oldIndex.end()) continue;
    bool covered = std::all_of(it->second.begin(), it->second.end(), [&](const std::string& n) {
      return std::find(names.begin(), names.end(), n) != names.end();
    });
    if (covered) continue;
    size_t nul = k.find('\0');
    std::string module = k.substr(0, nul), sum = k.substr(nul + 1);
    auto bytes = readObjectAt(live, module, sum);
    if (!bytes) continue;  // verifyStaged reports it
    std::string to = filepath::Join({staging, "objects", module, sum});
    if (auto st = staged.Write(to, *bytes, 0600); !st) return abandon(st.error());
    copied.emplace_back(to, std::move(*bytes));
  }
  if (!copied.empty()) {
    auto n = resealStaleObjectsAt(staging, project, dek, next, oldIndex, &staged);
    if (!n) return abandon(n.error());
    // Copies that already opened under their new names are left to the live store.
    for (const auto& [path, bytes] : copied)
      if (auto now = ReadWholeFile(path); now && *now == bytes) (void)unlink(path.c_str());
  }

  staged.Sync();
  if (auto st = saveManifestAt(staging, project, dek, next); !st) return abandon(st.error());
  auto pm = saveMerklesAt(staging, project, next, dek);
  if (!pm) return abandon(pm.error());
  crashPoint("settle-staged");

  if (auto st = verifyStaged(paths, project, staging, dek, *pm, static_cast<int64_t>(next.Files.size())); !st)
    return abandon(Errorf("vault: settle staging verify 失败，未切换 live（plain 保留可重试）: %w", st.error()));

  auto snap = snapshotProjectFiles(paths, project);
  if (!snap) return abandon(Errorf("vault: settle 备份旧清单失败（未切换）: %w", snap.error()));
  for (const auto& [module, sum] : StagedObjects(staging))
    if (auto st = ReadInto(*snap, filepath::Join({live, "objects", module, sum})); !st)
      return abandon(Errorf("vault: settle 备份旧清单失败（未切换）: %w", st.error()));

  Meta m = meta;
  m.FileCount = static_cast<int64_t>(next.Files.size());
  m.BytesPlain = 0;
  m.SecretPaths.clear();
  m.ContentHash.clear();
  for (const auto& e : next.Files) {
    m.BytesPlain += e.Size;
    if (e.Secret) m.SecretPaths.push_back(e.Path);
    m.ContentHash[e.Path] = e.SM3;
  }
  // The module list follows the manifest, so status shows the modules the project has now.
  m.Modules.clear();
  for (const auto& [mod, root] : pm->Modules) m.Modules.push_back(mod);
  m.VaultHash = pm->Root;
  m.UpdatedAt = Now();
  if (m.ID != project) return abandon(Error(Sprintf("vault: meta.id %q 与项目 %q 不符，拒绝写入", m.ID, project)));
  if (auto st = atomicfile::WriteFile(filepath::Join({staging, "meta.json"}), JsonRecord(MetaJson(m)), 0600); !st)
    return abandon(st.error());

  Journal j{.project = std::string(project), .vaultHash = pm->Root, .previousHash = meta.VaultHash};
  if (auto st = WriteJournal(staging, j); !st) return abandon(st.error());
  crashPoint("settle-journal");

  if (auto st = ApplyStaged(paths, project, staging, j); !st) {
    // Nothing may stay half swapped: the old records come back, and the staging folder
    // goes with its journal so no later run finishes this commit. When the old records
    // cannot come back, the journal stays so the next lock holder rolls the commit forward.
    if (auto rs = restoreProjectFiles(*snap); !rs)
      return Fail(Errorf("vault: settle 切换失败，且回滚旧记录失败（%v）——已保留 %s，下次持锁时补完提交: %w",
                         rs.error(), staging, st.error()));
    return abandon(st.error());
  }

  auto ok = verifyWithDEK(paths, project, dek);
  if (!ok) {
    if (auto rs = restoreProjectFiles(*snap); !rs)
      return Fail(Sprintf("vault: settle verify 失败（%v），且回滚旧包失败（%v）——请从 %s/*.vxbk 恢复", ok.error(),
                          rs.error(), filepath::Join({paths.Root, "backups"})));
    return Fail(Sprintf("vault: settle verify 失败，已回滚旧包（plain 保留可重试）: %v", ok.error()));
  }
  crashPoint("settle-verified");
  return pm->Root;
}

Result<std::vector<std::string>> resumeCommitsUnderLock(const Paths& paths, std::string_view project) {
  std::vector<std::string> done;
  const std::string root = stagingRoot(paths);
  for (const auto& name : osfs::SortedNames(root)) {
    if (stagingProject(name) != project) continue;
    std::string dir = filepath::Join({root, name});
    if (!osfs::IsRealDir(dir) || !stagingHasJournal(dir)) continue;
    auto j = ReadJournal(dir);
    if (!j) return Fail(j.error());
    if (j->project != project) continue;
    if (auto st = ApplyStaged(paths, project, dir, *j); !st) return Fail(st.error());
    Json f = Json::object();
    f["project"] = std::string(project);
    f["path"] = dir;
    f["vault_hash"] = j->vaultHash;
    (void)Audit(paths, "settle-commit-resumed", std::move(f));
    done.push_back(dir);
  }
  return done;
}

}  // namespace varnox::vault
