#include "vault/lifecycle/reaper_internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/filepath.h"
#include "base/strfmt.h"
#include "vault/home/backup_internal.h"
#include "vault/home/crash_point.h"
#include "vault/home/lock_internal.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/session_key_internal.h"
#include "vault/lifecycle/trash_internal.h"
#include "vault/session/session.h"
#include "vault/session/settle_internal.h"
#include "vault/session/settle_stage_internal.h"
#include "vault/session/workspace_quarantine_internal.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kMarkerPrefix = ".varnox-active-";
constexpr std::string_view kSettleTrashPrefix = "trash-";

bool Gone(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

void RemoveMarkerAndKey(const Paths& paths, const std::string& project) {
  (void)unlink(paths.SessionMarker(project).c_str());
  dropSessionDEK(paths, project);
}

void AuditProject(const Paths& paths, std::string_view event, const std::string& project,
                  std::initializer_list<std::pair<const char*, std::string>> extra = {}) {
  Json f = Json::object();
  f["project"] = project;
  for (const auto& [k, v] : extra) f[k] = v;
  (void)Audit(paths, event, std::move(f));
}

// The workspace's shape: absent (or not a folder), a symbolic link, empty, or holding entries.
enum class Workspace { kAbsentOrEmpty, kLink, kNonEmpty };

Workspace WorkspaceOf(const Paths& paths, const std::string& project) {
  std::string ws = paths.PlainDir(project);
  struct stat st;
  if (lstat(ws.c_str(), &st) != 0) return Workspace::kAbsentOrEmpty;
  if (S_ISLNK(st.st_mode)) return Workspace::kLink;
  if (!S_ISDIR(st.st_mode)) return Workspace::kAbsentOrEmpty;
  return osfs::SortedNames(ws).empty() ? Workspace::kAbsentOrEmpty : Workspace::kNonEmpty;
}

void QuarantineInterrupted(const Paths& paths, const std::string& project, bool nonEmpty,
                           std::vector<std::string>& msgs) {
  if (nonEmpty) {
    auto batch = quarantinePlainDir(paths, project, kReasonTTLMaterializing);
    if (!batch)
      msgs.push_back(Sprintf("%s: 物化中断残留 quarantine 失败: %v", project, batch.error()));
    else if (!batch->empty())
      msgs.push_back(Sprintf("%s: work start 被中断（物化未完成），半套明文已移入 quarantine: %s", project, *batch));
  }
  RemoveMarkerAndKey(paths, project);
  AuditProject(paths, "ttl-materializing-quarantine", project);
}

void ReapProject(const Paths& paths, const std::string& project, TimePoint now, std::vector<std::string>& msgs,
                 Warnings* warnings) {
  auto lock = tryLockProject(paths, project);
  if (!lock || !lock->held()) return;  // another process is working on it
  if (auto resumed = resumeCommitsUnderLock(paths, project)) {
    for (const auto& dir : *resumed) msgs.push_back(Sprintf("%s: 上次 settle 的提交被中断，已补完: %s", project, dir));
  } else {
    msgs.push_back(Sprintf("%s: 上次 settle 的提交未能补完（下次启动重试）: %v", project, resumed.error()));
    return;
  }

  // Read under the lock: a session started or settled meanwhile is seen as it now is.
  SessionState state = StateOfAt(paths, project, now);
  Workspace ws = WorkspaceOf(paths, project);
  if (ws == Workspace::kLink) {
    // Never entered or removed; said once per start while it stands for a project or session.
    if (state != StateActive && (state != StateNone || PathExists(paths.metaPath(project))))
      msgs.push_back(
          Sprintf("%s: 工作区 %s 是符号链接，未处理（请手工检查链接目标）", project, paths.PlainDir(project)));
    return;
  }
  bool nonEmpty = ws == Workspace::kNonEmpty;
  auto marker = loadSession(paths, project);
  bool materializing = marker && marker->Materializing;

  if (state == StateActive) {
    // Work start holds this lock until its marker is final: a materializing marker seen
    // under the lock belongs to a work start that was killed, whatever its expiry says.
    if (materializing)
      QuarantineInterrupted(paths, project, nonEmpty, msgs);
    else if (endSessionWithoutWorkspace(paths, project))
      msgs.push_back(Sprintf("%s: 上次 settle 在移出明文后中断，会话已结束", project));
    return;
  }
  if (state == StateExpired) {
    if (!nonEmpty) {
      RemoveMarkerAndKey(paths, project);
      return;
    }
    if (materializing) {
      QuarantineInterrupted(paths, project, true, msgs);
      return;
    }
    auto settled = settleUnderLock(
        paths, project, SettleOptions{.Confirmed = true, .Force = true, .QuietSeconds = 0, .WarnTo = warnings});
    if (settled) {
      msgs.push_back(Sprintf("%s: 过期会话已自动收工（TTL）", project));
      AuditProject(paths, "ttl-auto-settle", project);
      if (auto h = settled->find("vault_hash"); h != settled->end() && h->is_string())
        (void)SignVaultHash(paths, project, h->get<std::string>());
      return;
    }
    auto batch = quarantinePlainDir(paths, project, kReasonTTLSettleFailed);
    if (!batch)
      msgs.push_back(Sprintf("%s: 过期会话自动收工失败（%v），且 quarantine 失败（%v）——明文仍在 %s", project,
                             settled.error(), batch.error(), paths.PlainDir(project)));
    else
      msgs.push_back(Sprintf("%s: 过期会话自动收工失败（%v），已 quarantine: %s", project, settled.error(), *batch));
    RemoveMarkerAndKey(paths, project);
    AuditProject(paths, "ttl-settle-failed-quarantine", project, {{"err", settled.error().message()}});
    return;
  }
  // none, corrupt or orphan-dek
  if (nonEmpty) {
    auto batch = quarantinePlainDir(paths, project, kReasonOrphanPlain);
    if (!batch)
      msgs.push_back(Sprintf("%s: 无会话的明文残留 quarantine 失败: %v（明文仍在 %s）", project, batch.error(),
                             paths.PlainDir(project)));
    else if (!batch->empty())
      msgs.push_back(Sprintf("%s: 发现无会话标记的明文残留，已移入 quarantine: %s", project, *batch));
    RemoveMarkerAndKey(paths, project);
    AuditProject(paths, "orphan-plain-quarantine", project, {{"why", state}});
    return;
  }
  if (state == StateOrphanDEK) dropSessionDEK(paths, project);
}

int64_t AgeHours(TimePoint now, const struct stat& st) {
  TimePoint mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
  return std::chrono::duration_cast<std::chrono::hours>(now - mtime).count();
}

}  // namespace

std::vector<std::string> resumeInterruptedCommits(const Paths& paths) {
  std::vector<std::string> msgs;
  std::string root = stagingRoot(paths);
  std::set<std::string> projects;
  for (const auto& name : osfs::SortedNames(root)) {
    std::string project = stagingProject(name);
    std::string dir = filepath::Join({root, name});
    if (project.empty() || !ValidateProjectID(project) || !osfs::IsRealDir(dir) || !stagingHasJournal(dir)) continue;
    projects.insert(project);
  }
  for (const auto& project : projects) {
    auto lock = tryLockProject(paths, project);
    if (!lock || !lock->held()) continue;
    auto done = resumeCommitsUnderLock(paths, project);
    if (!done) {
      msgs.push_back(Sprintf("%s: 上次 settle 的提交未能补完（下次启动重试）: %v", project, done.error()));
      continue;
    }
    for (const auto& dir : *done) msgs.push_back(Sprintf("%s: 上次 settle 的提交被中断，已补完: %s", project, dir));
  }
  return msgs;
}

std::vector<std::string> reapSettleLeftovers(const Paths& paths) {
  std::vector<std::string> msgs;
  std::string tmp = filepath::Join({paths.Root, "run", "tmp"});
  for (const auto& name : osfs::SortedNames(tmp)) {
    if (!name.starts_with(kSettleTrashPrefix)) continue;
    std::string project = stagingProject(std::string_view(name).substr(kSettleTrashPrefix.size()));
    std::string dir = filepath::Join({tmp, name});
    if (project.empty() || !ValidateProjectID(project) || !osfs::IsRealDir(dir)) continue;
    auto lock = tryLockProject(paths, project);
    if (!lock || !lock->held()) continue;  // a settle of that project may be removing it now
    // Which of these files the store holds is not known here: all of them are sealed into
    // quarantine before the folder goes, and whatever cannot be sealed stays.
    int sealed = 0;
    std::string batch;
    auto q =
        quarantineTreeFiles(paths, dir, paths.PlainDir(project), project, kReasonOrphanPlain, nullptr, &sealed, &batch);
    if (!q) {
      msgs.push_back(Sprintf("%s: settle 残留明文 quarantine 失败: %v（明文仍在 %s）", project, q.error(), dir));
      continue;
    }
    osfs::RemoveAll(dir);
    if (!Gone(dir)) continue;
    if (sealed > 0) msgs.push_back(Sprintf("%s: settle 残留明文已移入 quarantine: %s", project, batch));
    msgs.push_back(Sprintf("清理 settle 残留明文: %s", dir));
    Json f = Json::object();
    f["project"] = project;
    f["path"] = dir;
    if (sealed > 0) f["quarantined"] = sealed;
    (void)Audit(paths, "settle-trash-reaped", std::move(f));
  }
  return msgs;
}

std::vector<std::string> reapStaleStaging(const Paths& paths, TimePoint now) {
  std::vector<std::string> msgs;
  std::string root = stagingRoot(paths);
  auto cutoff = now - std::chrono::hours(24);
  for (const auto& name : osfs::SortedNames(root)) {
    std::string dir = filepath::Join({root, name});
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    TimePoint mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (mtime > cutoff) continue;
    if (stagingHasJournal(dir)) continue;
    osfs::RemoveAll(dir);
    if (!Gone(dir)) continue;
    msgs.push_back(Sprintf("清理超期 staging 残留: %s", dir));
    Json f = Json::object();
    f["path"] = dir;
    f["age_hours"] = AgeHours(now, st);
    (void)Audit(paths, "staging-reaped", std::move(f));
  }
  return msgs;
}

std::vector<std::string> ReapExpiredSessions(const Paths& paths, Warnings* warnings, const Clock& clock) {
  const TimePoint now = clock.Now();
  std::vector<std::string> msgs = resumeInterruptedCommits(paths);
  for (auto& m : reapSettleLeftovers(paths)) msgs.push_back(std::move(m));

  std::set<std::string> candidates;
  for (const auto& name : osfs::SortedNames(paths.Plain)) {
    std::string p = filepath::Join({paths.Plain, name});
    if (osfs::IsRealDir(p) || [&] {
          struct stat st;
          return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        }()) {
      if (!name.starts_with(".")) candidates.insert(name);
      continue;
    }
    if (name.starts_with(kMarkerPrefix) && name.size() > kMarkerPrefix.size()) {
      // A session key file gives "<project>.key", which reads corrupt and is left alone: a key
      // whose marker is gone is the residue sweep's to remove, with its count and audit.
      candidates.insert(name.substr(kMarkerPrefix.size()));
    }
  }
  for (const auto& project : candidates) {
    if (!ValidateProjectID(project)) continue;  // no lock, no project can carry such a name
    ReapProject(paths, project, now, msgs, warnings);
    crashPoint("reap-project");
  }

  for (auto& m : reapStaleStaging(paths, now)) msgs.push_back(std::move(m));
  for (auto& m : purgeExpiredTrash(paths, now)) msgs.push_back(std::move(m));
  for (auto& m : reapBackupWorkDirs(paths, now)) msgs.push_back(std::move(m));
  return msgs;
}

int SweepSessionResidue(const Paths& paths) {
  std::set<std::string> candidates;
  for (const auto& name : osfs::SortedNames(paths.Plain)) {
    if (!name.starts_with(kMarkerPrefix) || name.size() <= kMarkerPrefix.size()) continue;
    std::string rest = name.substr(kMarkerPrefix.size());
    candidates.insert(rest.substr(0, rest.find('.')));
  }
  for (const auto& name : osfs::SortedNames(paths.Vault))
    if (!name.starts_with(".") && osfs::IsRealDir(filepath::Join({paths.Vault, name}))) candidates.insert(name);

  int cleaned = 0;
  for (const auto& project : candidates) {
    if (project.empty() || !ValidateProjectID(project)) continue;
    auto lock = tryLockProject(paths, project);
    if (!lock || !lock->held()) continue;
    SessionState state = StateOf(paths, project);
    if (state == StateExpired && Gone(paths.PlainDir(project))) {
      RemoveMarkerAndKey(paths, project);
      ++cleaned;
    } else if (state == StateOrphanDEK) {
      dropSessionDEK(paths, project);
      ++cleaned;
    }
  }
  if (cleaned > 0) {
    Json f = Json::object();
    f["cleaned"] = cleaned;
    (void)Audit(paths, "session-sweep", std::move(f));
  }
  return cleaned;
}

}  // namespace varnox::vault
