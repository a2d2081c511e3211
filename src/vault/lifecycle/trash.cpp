#include "vault/lifecycle/trash_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "vault/home/lock_internal.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/session.h"
#include "vault/session/settle_stage_internal.h"
#include "vault/session/workspace_quarantine_internal.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;

constexpr size_t kStampLen = 15;  // yyyymmdd-hhmmss

bool IsStamp(std::string_view s) {
  if (s.size() != kStampLen || s[8] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::optional<TimePoint> ModTimeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Written in place, as the record is a convenience beside the moved files.
Status WriteInPlace(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  (void)fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      close(fd);
      return Fail(fsutil::PathError("write", path, e));
    }
    off += size_t(w);
  }
  if (close(fd) != 0) return Fail(fsutil::PathError("close", path, errno));
  return Ok();
}

// The first free entry name from now on. Two soft deletes of one name within a second
// would otherwise collide, and a rename onto an existing entry fails (or, onto an empty
// folder, replaces it).
std::string FreeEntryPath(const Paths& paths, std::string_view project, TimePoint now) {
  for (int i = 0;; ++i) {
    std::string entry =
        filepath::Join({paths.TrashDir(), std::string(project) + "-" + StampUTC(now + std::chrono::seconds(i))});
    if (!Exists(entry) || i >= 3600) return entry;
  }
}

// The workspace of a project being trashed holds plaintext that no live session stands
// behind (soft delete refuses an active one): seal it into quarantine, and leave it where it
// is when that fails, so that the reaper tries again.
void QuarantineLeftoverWorkspace(const Paths& paths, std::string_view project, const SessionState& state,
                                 Warnings* warnings) {
  std::string ws = paths.PlainDir(project);
  struct stat st;
  if (lstat(ws.c_str(), &st) != 0) return;
  bool holds = S_ISREG(st.st_mode);
  if (S_ISDIR(st.st_mode)) {
    auto names = osfs::ListSorted(ws);
    holds = !names || !names->empty();
  }
  if (S_ISDIR(st.st_mode) && !holds) {
    (void)rmdir(ws.c_str());
    return;
  }
  if (!holds && !S_ISLNK(st.st_mode)) return;

  std::string_view reason = kReasonOrphanPlain;
  if (state == StateExpired) {
    auto s = loadSession(paths, project);
    if (s && s->Materializing) reason = kReasonTTLMaterializing;
  }
  auto batch = quarantinePlainDir(paths, project, reason);
  if (!batch) {
    Warn(warnings, Sprintf("[vault] 警告：%s 的工作区明文未能移入 quarantine（%v），明文仍在 %s，请处理后再清理",
                           project, batch.error(), ws));
    return;
  }
  // What is left holds no regular file any more (links, special files).
  (void)osfs::RemoveTree(ws);
  Json f = Json::object();
  f["project"] = std::string(project);
  f["why"] = state;
  (void)Audit(paths, "orphan-plain-quarantine", std::move(f));
}

Result<std::vector<std::string>> TrashNames(const Paths& paths) { return osfs::ListSorted(paths.TrashDir()); }

// Another copy of the project is still around (live, or in the trash, or the trash cannot
// be listed): its key records stay, so that a revoked key is not revived by a restore.
bool OtherCopyRemains(const Paths& paths, std::string_view project) {
  if (Exists(paths.ProjectDir(project))) return true;
  int e = 0;
  auto names = osfs::ListSorted(paths.TrashDir(), &e);
  if (!names) return e != ENOENT;
  for (const auto& n : *names)
    if (trashEntryBelongsTo(n, project, true) && osfs::IsRealDir(filepath::Join({paths.TrashDir(), n}))) return true;
  return false;
}

}  // namespace

Json TrashMetaJson(const TrashMeta& t) {
  Json j = Json::object();
  j["keep_days"] = t.KeepDays;
  j["original_meta"] = MetaJson(t.OriginalMeta);
  j["project"] = t.Project;
  j["source_dir"] = t.SourceDir;
  j["trashed_at"] = RFC3339NanoUTC(t.TrashedAt);
  return j;
}

bool trashEntryBelongsTo(std::string_view name, std::string_view project, bool exact_name) {
  if (exact_name && name == project) return true;
  if (name.size() != project.size() + 1 + kStampLen) return false;
  if (!name.starts_with(project) || name[project.size()] != '-') return false;
  return IsStamp(name.substr(project.size() + 1));
}

Result<std::string> SoftDelete(const Paths& paths, std::string_view project, Warnings* warnings) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());
  auto meta = loadMeta(paths, project);
  if (!meta) return Fail(Sprintf("vault: 项目不存在: %s", project));
  // An interrupted settle commit is finished while the project is still in its place.
  if (auto resumed = resumeCommitsUnderLock(paths, project); !resumed) return Fail(resumed.error());
  SessionState state = StateOf(paths, project);
  if (auto st = checkOp(paths, project, OpDelete); !st) return Fail(st.error());
  auto verified = Verify(paths, project);

  TimePoint now = Now();
  if (auto st = fsutil::MkdirAll(paths.TrashDir(), 0700); !st) return Fail(st.error());
  std::string entry = FreeEntryPath(paths, project, now);
  std::string live = paths.ProjectDir(project);
  if (::rename(live.c_str(), entry.c_str()) != 0) return Fail(fsutil::PathError("rename", live, errno));

  QuarantineLeftoverWorkspace(paths, project, state, warnings);
  (void)unlink(paths.SessionMarker(project).c_str());
  dropSessionDEK(paths, project);

  meta->UpdatedAt = now;
  Json f = Json::object();
  f["project"] = std::string(project);
  f["trash"] = entry;
  f["verify_ok"] = verified.has_value();
  f["verify_err"] = verified ? std::string("<nil>") : verified.error().message();
  (void)Audit(paths, "rm-soft", std::move(f));

  TrashMeta tm{.KeepDays = kTrashKeepDays,
               .OriginalMeta = *meta,
               .Project = std::string(project),
               .SourceDir = meta->SourceDir,
               .TrashedAt = now};
  (void)WriteInPlace(filepath::Join({entry, kTrashMetaName}), JsonRecord(TrashMetaJson(tm)));
  return entry;
}

Result<std::string> Restore(const Paths& paths, std::string_view project) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());
  auto names = TrashNames(paths);
  if (!names) return Fail(names.error());

  std::string best;
  std::optional<TimePoint> best_time;
  for (const auto& n : *names) {  // name order, so the first of equal times wins
    if (!trashEntryBelongsTo(n, project, true)) continue;
    std::string path = filepath::Join({paths.TrashDir(), n});
    if (!osfs::IsRealDir(path)) continue;
    auto t = ModTimeOf(path);
    if (!t) continue;
    if (!best_time || *t > *best_time) {
      best = path;
      best_time = t;
    }
  }
  if (best.empty()) return Fail(Sprintf("vault: 回收站无 %s", project));
  std::string live = paths.ProjectDir(project);
  if (Exists(live)) return Fail(Sprintf("vault: 项目已存在，无法恢复: %s", project));
  if (::rename(best.c_str(), live.c_str()) != 0) return Fail(fsutil::PathError("rename", best, errno));
  (void)unlink(filepath::Join({live, kTrashMetaName}).c_str());

  auto verified = Verify(paths, project);
  if (!verified) return Fail(Errorf("vault: 恢复后 verify 失败: %v", verified.error()));
  Json f = Json::object();
  f["project"] = std::string(project);
  f["from"] = best;
  (void)Audit(paths, "rm-restore", std::move(f));
  return best;
}

Result<std::string> Purge(const Paths& paths, std::string_view project, std::string_view confirm, bool force) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());
  if (confirm != "DELETE-" + std::string(project) && confirm != "YES " + std::string(project))
    return Fail("vault: purge 需要二次确认（confirm=\"DELETE-<id>\"）");

  std::string live = paths.ProjectDir(project);
  if (Exists(live)) {
    if (auto st = checkOp(paths, project, OpPurge); !st) return Fail(st.error());
    // Finished first, so that no pending settle commit writes into the name afterwards.
    if (auto resumed = resumeCommitsUnderLock(paths, project); !resumed) return Fail(resumed.error());
    auto verified = Verify(paths, project);
    if (!verified && !force)
      return Fail(Errorf("vault: verify 未通过，拒绝 purge（--force 可强行）: %v", verified.error()));
    if (auto st = osfs::RemoveTree(live); !st) return Fail(st.error());
    if (!OtherCopyRemains(paths, project)) (void)DeleteKeysForProject(paths, project);
    Json f = Json::object();
    f["project"] = std::string(project);
    f["from"] = "live";
    f["force"] = force;
    (void)Audit(paths, "rm-purge", std::move(f));
    return live;
  }

  auto names = TrashNames(paths);
  if (!names) return Fail(names.error());
  std::string oldest;
  for (const auto& n : *names) {
    if (!trashEntryBelongsTo(n, project, false)) continue;
    std::string path = filepath::Join({paths.TrashDir(), n});
    if (!osfs::IsRealDir(path)) continue;
    oldest = path;
    break;
  }
  if (oldest.empty()) return Fail(Sprintf("vault: 无 %s 可 purge", project));
  if (auto st = osfs::RemoveTree(oldest); !st) return Fail(st.error());
  if (!OtherCopyRemains(paths, project)) (void)DeleteKeysForProject(paths, project);
  Json f = Json::object();
  f["project"] = std::string(project);
  f["from"] = oldest;
  f["force"] = force;
  (void)Audit(paths, "rm-purge", std::move(f));
  return oldest;
}

Result<std::vector<TrashEntry>> ListTrash(const Paths& paths) {
  std::vector<TrashEntry> out;
  if (!Exists(paths.TrashDir())) return out;  // nothing was ever trashed
  auto names = TrashNames(paths);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    std::string path = filepath::Join({paths.TrashDir(), n});
    if (!osfs::IsRealDir(path)) continue;
    TrashEntry e{.Dir = n, .Meta = std::nullopt, .ModTime = ModTimeOf(path)};
    if (auto data = ReadWholeFile(filepath::Join({path, kTrashMetaName}))) {
      if (auto j = ParseJson(*data); j && j->is_object()) e.Meta = std::move(*j);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> purgeExpiredTrash(const Paths& paths, TimePoint now) {
  std::vector<std::string> messages;
  auto names = TrashNames(paths);
  if (!names) return messages;
  for (const auto& n : *names) {
    std::string path = filepath::Join({paths.TrashDir(), n});
    if (!osfs::IsRealDir(path)) continue;
    int64_t keep = kTrashKeepDays;
    std::optional<TimePoint> trashed;
    if (auto data = ReadWholeFile(filepath::Join({path, kTrashMetaName}))) {
      if (auto j = ParseJson(*data); j && j->is_object()) {
        if (auto it = j->find("trashed_at"); it != j->end() && it->is_string())
          trashed = ParseRFC3339(it->get<std::string>());
        if (auto it = j->find("keep_days"); it != j->end() && it->is_number_integer()) {
          int64_t k = it->get<int64_t>();
          keep = k < 1 ? kTrashKeepDays : k;
        }
      }
    }
    if (!trashed) trashed = ModTimeOf(path);
    if (!trashed) continue;
    // Beyond ~27 years the sum would leave the clock's range; such an entry is kept.
    if (keep > 10000) continue;
    if (now < *trashed + std::chrono::hours(24 * keep)) continue;
    if (!osfs::RemoveTree(path)) continue;
    messages.push_back(Sprintf("清理超期回收站: %s（保留 %d 天）", path, keep));
    Json f = Json::object();
    f["path"] = path;
    f["keep_days"] = keep;
    (void)Audit(paths, "trash-purged", std::move(f));
  }
  return messages;
}

}  // namespace varnox::vault
