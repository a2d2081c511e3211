#include "vault/session/settle_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/timefmt.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "platform/pasteboard.h"
#include "vault/home/backup_internal.h"
#include "vault/home/crash_point.h"
#include "vault/home/lock_internal.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/passphrase_internal.h"
#include "vault/keys/seal_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/session.h"
#include "vault/session/settle_stage_internal.h"
#include "vault/session/workspace_quarantine_internal.h"
#include "vault/store/ingest.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/meta.h"
#include "vault/store/objects_internal.h"
#include "vault/store/scan_internal.h"

namespace varnox::vault {

const Error ErrStillWriting("vault: an agent is still writing");

namespace {

// Written by work start and written again by the next one: never the agents' work.
constexpr std::string_view kGuardPage = ".varnox-guard.md";

// Workspace entries that are neither folders nor regular files (links, pipes, sockets,
// devices), outside the places the scan never enters; they are never sealed.
void ListNonRegularIn(const std::string& root, const std::string& r, std::vector<std::string>& out) {
  struct stat st;
  if (lstat(filepath::Join({root, r}).c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (isHeavyDir(filepath::Base(r))) return;
    for (const auto& name : osfs::SortedNamesNoFollow(filepath::Join({root, r})))
      ListNonRegularIn(root, r + "/" + name, out);
  } else if (!S_ISREG(st.st_mode)) {
    out.push_back(r);
  }
}

// ListNonRegularIn over the workspace's top-level entries, one per worker of the pool.
void ListNonRegular(const std::string& root, std::vector<std::string>& out) {
  std::vector<std::string> names;
  for (auto& name : osfs::SortedNamesNoFollow(root))
    if (name != ".git" && !name.starts_with(".varnox")) names.push_back(std::move(name));
  std::vector<std::vector<std::string>> parts(names.size());
  (void)ForEachIndex(names.size(), [&](size_t i) -> Status {
    ListNonRegularIn(root, names[i], parts[i]);
    return Ok();
  });
  for (auto& part : parts)
    for (auto& r : part) out.push_back(std::move(r));
}

// Removes below dir the regular files that keep(rel) names, so what stays is only what was
// not sealed; links are never followed.
void RemoveFilesIn(const std::string& dir, const std::string& rel,
                   const std::function<bool(const std::string&)>& keep) {
  for (const auto& name : osfs::SortedNamesNoFollow(dir)) {
    std::string p = filepath::Join({dir, name});
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      RemoveFilesIn(p, r, keep);
    else if (S_ISREG(st.st_mode) && keep(r))
      (void)unlink(p.c_str());
  }
}

// Content objects this settle added to the live store. Until the commit they are referenced
// by no record: on a failed way out, those that the live records (and no pending commit
// journal) still do not reference are removed, so a failed settle leaves nothing behind.
class CreatedObjects {
 public:
  CreatedObjects(const Paths& paths, std::string_view project, const SecretBytes& dek)
      : paths_(paths), project_(project), dek_(dek) {}
  CreatedObjects(const CreatedObjects&) = delete;
  CreatedObjects& operator=(const CreatedObjects&) = delete;
  ~CreatedObjects() {
    if (kept_ || created_.empty()) return;
    for (const auto& name : osfs::SortedNames(stagingRoot(paths_)))
      if (stagingProject(name) == project_ && stagingHasJournal(filepath::Join({stagingRoot(paths_), name}))) return;
    auto live = loadManifestAt(paths_.ProjectDir(project_), project_, dek_);
    if (!live) return;
    objectCandidateIndex used = buildObjectCandidateIndex(*live);
    for (const auto& [module, sum] : created_)
      if (!used.contains(objectIndexKey(module, sum))) (void)unlink(paths_.objPath(project_, module, sum).c_str());
  }
  void Add(std::string module, std::string sum) { created_.emplace_back(std::move(module), std::move(sum)); }
  // The commit now references them (or will, from its journal).
  void Keep() { kept_ = true; }

 private:
  const Paths& paths_;
  std::string project_;
  const SecretBytes& dek_;
  std::vector<std::pair<std::string, std::string>> created_;
  bool kept_ = false;
};

Json StringList(const std::vector<std::string>& v) {
  Json j = Json::array();
  for (const auto& s : v) j.push_back(s);
  return j;
}

struct EditProbe {
  TimePoint cutoff;
  std::string found;

  void Walk(const std::string& path) {
    for (const auto& name : osfs::SortedNamesNoFollow(path)) {
      if (!found.empty()) return;
      std::string p = filepath::Join({path, name});
      struct stat st;
      if (lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        Walk(p);
        continue;
      }
      if (name.starts_with(".varnox") || name == kEditLease) continue;
      TimePoint mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
      if (mtime > cutoff) found = p;
    }
  }
};

}  // namespace

std::pair<bool, std::string> DetectActiveEdits(const Paths& paths, std::string_view project, int64_t quietSeconds) {
  const std::string workspace = paths.PlainDir(project);
  struct stat st;
  if (lstat(filepath::Join({workspace, kEditLease}).c_str(), &st) == 0) return {true, "存在编辑租约 plain/.lease"};
  auto s = loadSession(paths, project);
  TimePoint now = Now();
  if (s && now < s->ExpiresAt) {
    if (quietSeconds < 1) quietSeconds = 5;
    EditProbe probe{.cutoff = now - std::chrono::seconds(quietSeconds), .found = {}};
    probe.Walk(workspace);
    if (!probe.found.empty()) return {true, "plain 近期仍有写入: " + probe.found};
  }
  return {false, ""};
}

Result<Json> SettleOpts(const Paths& paths, std::string_view project, const SettleOptions& opts) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());
  return settleUnderLock(paths, project, opts);
}

namespace {

// One settle's state as its steps fill it in.
struct SettleRun {
  SettleRun(const Paths& paths, std::string_view project, const SettleOptions& opts)
      : paths(paths), project(project), opts(opts) {}
  const Paths& paths;
  std::string_view project;
  const SettleOptions& opts;
  std::string proj;
  Meta meta;
  std::string workspace;
  bool present = false;  // the workspace exists
  std::optional<SecretBytes> dek;
  Manifest man;
  std::set<std::string> releasedSet;
  std::optional<CreatedObjects> created;  // after dek: removed first
  Manifest next;
  std::vector<std::string> modified, deleted, added, skipped, notSealed;
  std::unordered_set<std::string> sealed;  // workspace paths whose content is now in the store
  std::string root;                        // the new vault hash
  bool cleaned = false;
  int quarantined = 0;
};

// The session state allows a settle; a commit an interrupted settle left is finished first.
Status checkSettleState(SettleRun& r) {
  const Paths& paths = r.paths;
  std::string_view project = r.project;
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  r.proj = std::string(project);
  if (auto st = checkOp(paths, project, OpSettle); !st) return Fail(st.error());
  auto meta = loadMeta(paths, project);
  if (!meta) return Fail(Sprintf("vault: 项目不存在: %s", project));
  auto resumed = resumeCommitsUnderLock(paths, project);
  if (!resumed) return Fail(Errorf("vault: 上次 settle 的提交未能补完，请稍后重试: %w", resumed.error()));
  // A finished commit wrote a new meta.json; otherwise the one read above is the one there.
  if (!resumed->empty())
    if (auto again = loadMeta(paths, project)) meta = std::move(again);
  r.meta = std::move(*meta);
  return Ok();
}

// The workspace is no link and (unless forced) no agent is still writing in it.
Status checkWorkspace(SettleRun& r) {
  r.workspace = r.paths.PlainDir(r.project);
  struct stat wst;
  r.present = lstat(r.workspace.c_str(), &wst) == 0;
  if (r.present && S_ISLNK(wst.st_mode))
    return Fail(Sprintf("vault: 工作区 %s 是符号链接，拒绝收工（请手工检查链接目标）", r.workspace));
  if (!r.opts.Force) {
    auto [active, reason] = DetectActiveEdits(r.paths, r.project, r.opts.QuietSeconds);
    if (active)
      return Fail(Error(Sprintf("vault: 检测到 Agent 仍在写入，拒绝落盘（请停写后再收工；--force 可强制）: %s", reason),
                        ErrStillWriting));
  }
  return Ok();
}

// The data key, the stored manifest and the session's released files.
Status openStore(SettleRun& r) {
  std::optional<Manifest> opened;
  auto dek = loadDEKForSettle(r.paths, r.project, &opened);
  if (!dek) return Fail(dek.error());
  r.dek = std::move(*dek);
  if (opened) {
    r.man = std::move(*opened);
  } else {
    auto man = loadManifest(r.paths, r.project, *r.dek);
    if (!man) return Fail(man.error());
    r.man = std::move(*man);
  }
  if (auto s = loadSession(r.paths, r.project)) {
    if (s->Materializing)
      return Fail(
          "vault: 会话物化未完成（work start 被中断）：请重新 work start（会先 quarantine 半套明文），不要 settle");
    r.releasedSet.insert(s->Released.begin(), s->Released.end());
  }
  return Ok();
}

// Reads the workspace into the next manifest, sealing the contents the store does not hold.
Status sealWorkspace(SettleRun& r) {
  const Paths& paths = r.paths;
  std::string_view project = r.project;
  const std::string& workspace = r.workspace;
  const bool present = r.present;
  SecretBytes* dek = &*r.dek;
  const Manifest* man = &r.man;
  const std::set<std::string>& releasedSet = r.releasedSet;
  r.created.emplace(paths, project, *dek);
  CreatedObjects& created = *r.created;
  Manifest& next = r.next;
  std::vector<std::string>& modified = r.modified;
  std::vector<std::string>& deleted = r.deleted;
  std::vector<std::string>& added = r.added;
  std::vector<std::string>& skipped = r.skipped;
  std::vector<std::string>& notSealed = r.notSealed;
  std::unordered_set<std::string>& sealed = r.sealed;
  // Looked up once or more per workspace file, never walked in order.
  std::unordered_map<std::string, const FileEntry*> byPath;
  byPath.reserve(man->Files.size());
  for (const auto& e : man->Files) byPath[e.Path] = &e;
  if (!present) {
    next.Files = man->Files;
  } else {
    auto files = ScanTree(workspace);
    if (!files) return Fail(files.error());
    objectCandidateIndex oldIndex = buildObjectCandidateIndex(*man);
    // The new paths of each content seen so far: a new object is sealed under one of them.
    std::unordered_map<std::string, std::vector<std::string>> seen;
    std::vector<char> scanned(man->Files.size());  // by place in the old manifest
    next.Files.reserve(std::max(files->size(), man->Files.size()));
    sealed.reserve(files->size());
    const std::string live = paths.ProjectDir(project);
    // Files are read and digested on the pool, two per worker at a time; what they mean is
    // then judged here in scan order, and the objects missing from the store are sealed and
    // written on the pool (each synced before it takes its name, the folders synced once
    // before the commit). A file whose content the store already holds under its module and
    // digest is neither read back, nor sealed, nor written again. A failure is the first one
    // in scan order, as on one thread.
    struct Read {
      Result<osfs::NoFollowFile> file = Fail("");  // a large file's content stays empty
      std::shared_ptr<osfs::NoFollowFd> large;     // read in pieces where it is hashed and sealed
      std::string sum;
      int64_t size = 0;
    };
    struct Seal {
      size_t item;  // index in the batch
      std::string module, sum;
      std::vector<std::string> names;
      bool existed = false, ok = false;
    };
    // First every file is digested on the pool in one pass, none waiting for a batch: a file
    // whose content is what the old records hold and whose object the store has is done with
    // here (its content is not kept). Only the other files go through the batches below, which
    // read them again and judge, seal and write them.
    struct Unchanged {
      bool done = false;
      struct stat st {};
      std::string sum;
      int64_t size = 0;
    };
    std::vector<Unchanged> unchanged(files->size());
    // Each folder is opened once (link-free) for all its files, and the files are digested
    // in pieces through one buffer per worker.
    osfs::NoFollowTree tree(workspace);
    (void)ForEachIndex(files->size(), [&](size_t i) -> Status {
      const std::string& rel = (*files)[i];
      auto it = byPath.find(rel);
      if (it == byPath.end()) return Ok();
      const FileEntry& old = *it->second;
      auto opened = tree.Open(rel);
      if (!opened || opened->st.st_size != old.Size || opened->st.st_size > kMaxIngestFileSize) return Ok();
      auto hashed = hashPieces(osfs::ReadAtFd(opened->fd, opened->path));
      if (!hashed || hashed->second != old.Size) return Ok();
      std::string sum = HexEncode(hashed->first);
      int64_t size = hashed->second;
      if (sum != old.SM3 || !objectPresentAt(live, old.Module, sum)) return Ok();
      unchanged[i] = Unchanged{.done = true, .st = opened->st, .sum = std::move(sum), .size = size};
      return Ok();
    });
    atomicfile::Batch written;
    const size_t batchSize = static_cast<size_t>(Jobs()) * 2;
    std::vector<Read> reads;
    std::vector<Seal> seals;
    // A batch holds two files per worker still to be read; the files done with above that
    // lie between them ride along without holding anything.
    for (size_t at = 0, n = 0; at < files->size(); at += n) {
      n = 0;
      for (size_t toRead = 0; at + n < files->size() && toRead < batchSize; ++n)
        if (!unchanged[at + n].done) ++toRead;
      reads.assign(n, Read{});
      (void)ForEachIndex(n, [&](size_t i) -> Status {
        Read& r = reads[i];
        if (Unchanged& u = unchanged[at + i]; u.done) {
          r.file = osfs::NoFollowFile{.content = {}, .st = u.st};
          r.sum = std::move(u.sum);
          r.size = u.size;
          return Ok();
        }
        auto opened = osfs::OpenNoFollowAt(workspace, (*files)[at + i]);
        if (!opened) {
          r.file = Fail(opened.error());
        } else if (opened->st.st_size > kMaxIngestFileSize) {
          r.file = Fail(osfs::ErrFileTooLarge);
        } else if (opened->st.st_size <= kStreamAbove) {
          r.file = osfs::ReadOpened(*opened, kMaxIngestFileSize);
          if (r.file) r.sum = HexEncode(crypto::SM3(r.file->content));
          if (r.file) r.size = static_cast<int64_t>(r.file->content.size());
        } else {
          r.large = std::make_shared<osfs::NoFollowFd>(std::move(*opened));
          auto hashed = hashPieces(osfs::ReadAtFd(r.large->fd, r.large->path));
          if (!hashed) {
            r.file = Fail(hashed.error());
          } else if (hashed->second > kMaxIngestFileSize) {
            r.file = Fail(osfs::ErrFileTooLarge);  // grown past the limit since it was opened
          } else {
            r.file = osfs::NoFollowFile{.content = {}, .st = r.large->st};
            r.sum = HexEncode(hashed->first);
            r.size = hashed->second;
          }
        }
        return Ok();
      });
      auto zeroAll = [&] {
        for (auto& r : reads)
          if (r.file) crypto::Zero(r.file->content);
      };
      seals.clear();
      std::optional<Error> readErr;  // the first unreadable file ends the batch
      for (size_t i = 0; i < n && !readErr; ++i) {
        const std::string& rel = (*files)[at + i];
        Read& r = reads[i];
        if (!r.file) {
          if (Is(r.file.error(), osfs::ErrNotRegularFile) || Is(r.file.error(), osfs::ErrFileTooLarge)) {
            notSealed.push_back(rel);
            continue;
          }
          readErr = r.file.error();
          break;
        }
        const std::string& sum = r.sum;
        auto it = byPath.find(rel);
        const FileEntry* old = it == byPath.end() ? nullptr : it->second;
        if (old) scanned[static_cast<size_t>(old - man->Files.data())] = 1;
        std::string module = old ? old->Module : ModuleOfPath(rel);
        if (old && old->Secret && old->SM3 != sum) {
          crypto::Zero(r.file->content);
          skipped.push_back(rel);
          next.Files.push_back(*old);
          continue;
        }
        bool secret = IsSecretPath(rel) || (old && old->Secret);
        if (!old)
          added.push_back(rel);
        else if (old->SM3 != sum)
          modified.push_back(rel);
        // Objects the old records use are resealed (if at all) in staging by the commit; any
        // other object may be written live, as nothing refers to it yet. A content met again
        // was made sure of at its first path. A file found unchanged above has its object in
        // the store and in the old records: another path with its content would not be
        // sealed either way, so it is not noted.
        if (!unchanged[at + i].done) {
          std::string key = objectIndexKey(module, sum);
          auto& names = seen[key];
          names.push_back(rel);
          if (names.size() == 1 && (!oldIndex.contains(key) || !objectPresentAt(live, module, sum)))
            seals.push_back(Seal{.item = i, .module = module, .sum = sum, .names = names});
        }
        next.Files.push_back(FileEntry{.Path = rel,
                                       .Module = module,
                                       .Size = r.size,
                                       .SM3 = sum,
                                       .Mode = static_cast<uint32_t>(r.file->st.st_mode & 0777),
                                       .Secret = secret});
        sealed.insert(rel);
      }
      auto st = ForEachIndex(seals.size(), [&](size_t k) -> Status {
        Seal& o = seals[k];
        o.existed = objectPresentAt(live, o.module, o.sum);
        const Read& r = reads[o.item];
        Status wst = Ok();
        if (!r.large)
          wst = ensureObjectAt(live, project, *dek, o.module, o.sum, o.names, r.file->content, &written);
        else if (!o.existed || !openableAt(live, project, *dek, o.module, o.sum, o.names))
          wst = writeObjectStreamAt(live, project, *dek, o.module, o.sum, o.names.front(),
                                    osfs::ReadAtFd(r.large->fd, r.large->path), &written);
        o.ok = static_cast<bool>(wst);
        return wst;
      });
      zeroAll();
      // Every object this settle made is noted, also those written past a failing one.
      for (const auto& o : seals)
        if (o.ok && !o.existed) created.Add(o.module, o.sum);
      if (!st) return Fail(st.error());
      if (readErr) return Fail(*readErr);
      for (size_t k = 0; k < seals.size(); ++k) crashPoint("settle-object");
    }
    written.Sync();
    ListNonRegular(workspace, notSealed);
    std::sort(notSealed.begin(), notSealed.end());
    notSealed.erase(std::unique(notSealed.begin(), notSealed.end()), notSealed.end());
    std::set<std::string> notSealedSet(notSealed.begin(), notSealed.end());
    for (const auto& e : man->Files) {
      if (scanned[static_cast<size_t>(byPath.at(e.Path) - man->Files.data())]) continue;
      // A released file that turned into a link or a special file keeps its stored content.
      if (releasedSet.contains(e.Path) && !notSealedSet.contains(e.Path))
        deleted.push_back(e.Path);
      else
        next.Files.push_back(e);
    }
  }
  return Ok();
}

// Commits the next manifest (never an empty one) with its records; the new objects stay.
Status commitStore(SettleRun& r) {
  if (r.next.Files.empty()) return Fail("vault: settle 将清空全部业务文件，拒绝（防清空）");
  std::sort(r.next.Files.begin(), r.next.Files.end(),
            [](const FileEntry& a, const FileEntry& b) { return a.Path < b.Path; });
  auto root = commitSettle(r.paths, r.project, *r.dek, r.next, r.man, r.meta);
  if (!root) return Fail(root.error());
  r.created->Keep();
  r.dek->clear();
  r.root = std::move(*root);
  return Ok();
}

// Moves the workspace out; what the store does not hold is sealed into quarantine.
Status moveWorkspaceOut(SettleRun& r) {
  const Paths& paths = r.paths;
  std::string_view project = r.project;
  const std::string& proj = r.proj;
  const std::string& workspace = r.workspace;
  const bool present = r.present;
  const std::unordered_set<std::string>& sealed = r.sealed;
  bool& cleaned = r.cleaned;
  int& quarantined = r.quarantined;
  if (present) {
    std::string tmp = filepath::Join({paths.Root, "run", "tmp"});
    if (auto st = fsutil::MkdirAll(tmp, 0700); !st)
      return Fail(Errorf("vault: settle 无法准备明文清理目录: %w", st.error()));
    std::string trash = filepath::Join({tmp, Sprintf("trash-%s-%s", project, StampUTCMillis(Now()))});
    if (rename(workspace.c_str(), trash.c_str()) != 0)
      return Fail(Sprintf("vault: settle 无法移出明文目录（%v）；已保留会话标记与 DEK 以便重试",
                          fsutil::PathError("rename", workspace, errno)));
    cleaned = true;
    crashPoint("settle-moved-out");
    // What the scan passed by (heavy folders, "._*", .git, files too large) and changes not
    // taken are plaintext the store does not hold: sealed into quarantine, never just removed.
    auto inStore = [&](const std::string& rel) { return sealed.contains(rel) || rel == kGuardPage; };
    auto q = quarantineTreeFiles(paths, trash, workspace, project, kReasonOrphanPlain, inStore, &quarantined);
    std::error_code ec;
    if (q) {
      osfs::RemoveAll(trash);  // its files on the pool; a failure shows below
      std::filesystem::remove_all(trash, ec);
    } else {
      // The start-up reaper tries the rest again; only copies of what the store holds go now.
      RemoveFilesIn(trash, "", inStore);
      ec = std::make_error_code(std::errc::directory_not_empty);
    }
    if (ec) {
      Json f = Json::object();
      f["project"] = proj;
      f["path"] = trash;
      f["err"] = q ? ec.message() : q.error().message();
      (void)Audit(paths, "settle-trash-failed", std::move(f));
    }
    crashPoint("settle-trash-removed");
  }
  return Ok();
}

// Ends the session: marker and session key go, then the backup and the pasteboard.
void endSession(SettleRun& r) {
  const Paths& paths = r.paths;
  std::string_view project = r.project;
  if (unlink(paths.SessionMarker(project).c_str()) != 0 && errno != ENOENT) {
    Json f = Json::object();
    f["project"] = r.proj;
    f["err"] = fsutil::PathError("remove", paths.SessionMarker(project), errno).message();
    (void)Audit(paths, "settle-marker-remove-failed", std::move(f));
  }
  crashPoint("settle-marker-removed");
  dropSessionDEK(paths, project);
  (void)fsutil::MkdirAll(paths.Plain, 0700);
  autoBackupOrWarn(paths, r.opts.WarnTo);
  (void)platform::ClearPasteboard();
}

// The result map, audited as "settle".
Json settleSummary(const SettleRun& r) {
  Json result = Json::object();
  result["project"] = r.proj;
  result["modified"] = StringList(r.modified);
  result["deleted"] = StringList(r.deleted);
  result["added"] = StringList(r.added);
  result["files"] = static_cast<int64_t>(r.next.Files.size());
  result["vault_hash"] = r.root;
  result["ok"] = true;
  result["plain_cleaned"] = r.cleaned;
  if (!r.skipped.empty()) result["secret_write_skipped"] = StringList(r.skipped);
  if (!r.notSealed.empty()) result["not_sealed"] = StringList(r.notSealed);
  if (r.quarantined > 0) result["quarantined"] = r.quarantined;
  (void)Audit(r.paths, "settle", result);
  return result;
}

Result<Json> settleBody(const Paths& paths, std::string_view project, const SettleOptions& opts) {
  SettleRun run(paths, project, opts);
  for (auto step : {checkSettleState, checkWorkspace, openStore, sealWorkspace, commitStore, moveWorkspaceOut})
    if (auto st = step(run); !st) return Fail(st.error());
  endSession(run);
  return settleSummary(run);
}

}  // namespace

bool endSessionWithoutWorkspace(const Paths& paths, std::string_view project) {
  auto s = loadSession(paths, project);
  if (!s || s->Materializing) return false;
  struct stat st;
  if (lstat(paths.PlainDir(project).c_str(), &st) == 0 || errno != ENOENT) return false;
  for (const auto& name : osfs::SortedNames(stagingRoot(paths)))
    if (stagingProject(name) == project && stagingHasJournal(filepath::Join({stagingRoot(paths), name}))) return false;
  if (unlink(paths.SessionMarker(project).c_str()) != 0 && errno != ENOENT) return false;
  dropSessionDEK(paths, project);
  Json f = Json::object();
  f["project"] = std::string(project);
  f["why"] = "工作区已不在（上次 settle 移出明文后中断），会话按收工结束";
  (void)Audit(paths, "settle-session-ended", std::move(f));
  return true;
}

Result<Json> settleUnderLock(const Paths& paths, std::string_view project, const SettleOptions& opts) {
  // The start-up reaper settles through here before every command: running out of memory on
  // one workspace must end this settle, not the program.
  try {
    return settleBody(paths, project, opts);
  } catch (const std::exception& e) {
    return Fail(Sprintf("vault: settle 中止（%s）", e.what()));
  }
}

std::string vaultSignaturePass() {
  if (auto v = settings::Value(settings::kSealPass); !v.empty()) return v;
  return Passphrase();
}

bool SignVaultHash(const Paths& paths, std::string_view project, std::string_view vaultHash) {
  auto present = SealStatus(paths);
  if (!present || !*present || vaultHash.empty()) return false;
  std::string pass = vaultSignaturePass();
  if (pass.empty()) return false;
  auto sig = SealSign(paths, pass, crypto::SM3(vaultHash));
  crypto::Zero(pass);
  if (!sig) return false;
  return static_cast<bool>(atomicfile::WriteFile(filepath::Join({paths.ProjectDir(project), "vault.sig"}), *sig, 0600));
}

}  // namespace varnox::vault
