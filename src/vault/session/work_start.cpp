#include "vault/session/work_start_internal.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "guardtext/guardtext.h"
#include "vault/home/crash_point.h"
#include "vault/home/lock_internal.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/settle_internal.h"
#include "vault/session/settle_stage_internal.h"
#include "vault/session/workspace_path.h"
#include "vault/session/workspace_quarantine_internal.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/meta.h"
#include "vault/store/objects_internal.h"

namespace varnox::vault {
namespace {

// 1 when dir holds an entry, 0 when it is empty, -1 when it cannot be listed.
int HasEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int found = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      found = 1;
      break;
    }
  }
  closedir(d);
  return found;
}

// Creates the folders of rel's parent below root one by one, refusing any step that is not
// a real folder, so no released file is ever written through a link.
// Every folder made is noted in the batch, so its entry is synced with the files.
Status MakeParentsUnder(const std::string& root, std::string_view rel, atomicfile::Batch& made) {
  std::string dir = root;
  std::string parent = filepath::Dir(rel);
  if (parent == ".") return Ok();
  size_t start = 0;
  while (start <= parent.size()) {
    size_t slash = parent.find('/', start);
    std::string part = parent.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    dir = filepath::Join({dir, part});
    if (mkdir(dir.c_str(), 0700) == 0)
      made.AddDir(filepath::Dir(dir));
    else if (errno != EEXIST)
      return Fail(fsutil::PathError("mkdir", dir, errno));
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return Fail(fsutil::PathError("lstat", dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(Sprintf("vault: 工作区路径 %s 不是目录，拒绝写入", dir));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return Ok();
}

// Glob over the whole path: "**" any run, "*" any run without "/", the rest literal. One
// table row per path position, so a pattern full of stars over a long path costs path x
// pattern steps, never an exponential search (work start holds the project lock meanwhile).
bool GlobMatch(std::string_view pat, std::string_view s) {
  enum class Kind { kLiteral, kStar, kAnyRun };
  struct Token {
    Kind kind;
    char c;
  };
  std::vector<Token> toks;
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] != '*') {
      toks.push_back({Kind::kLiteral, pat[i]});
    } else if (i + 1 < pat.size() && pat[i + 1] == '*') {
      toks.push_back({Kind::kAnyRun, 0});
      ++i;
    } else {
      toks.push_back({Kind::kStar, 0});
    }
  }
  const size_t m = toks.size();
  // next[j]: whether toks[j..] matches the path from position i + 1 on; cur[j]: from i on.
  std::vector<char> next(m + 1, 0), cur(m + 1, 0);
  next[m] = 1;
  for (size_t j = m; j-- > 0;) next[j] = toks[j].kind != Kind::kLiteral && next[j + 1];
  for (size_t i = s.size(); i-- > 0;) {
    cur[m] = 0;
    for (size_t j = m; j-- > 0;) {
      switch (toks[j].kind) {
        case Kind::kLiteral:
          cur[j] = toks[j].c == s[i] && next[j + 1];
          break;
        case Kind::kAnyRun:
          cur[j] = cur[j + 1] || next[j];
          break;
        case Kind::kStar:
          cur[j] = cur[j + 1] || (s[i] != '/' && next[j]);
          break;
      }
    }
    std::swap(cur, next);
  }
  return next[0];
}

// StartedAt + ttl must stay a valid time point: a longer session is refused, never wrapped.
Status CheckTTL(int64_t ttl) {
  if (ttl > kMaxSessionTTL) return Fail(Sprintf("vault: 会话时长 %d 秒超出上限 %d 秒", ttl, kMaxSessionTTL));
  return Ok();
}

}  // namespace

bool matchPathOnly(std::string_view pattern, std::string_view path) {
  pattern = TrimSpace(pattern);
  if (pattern.empty()) return false;
  if (pattern == path) return true;
  if (pattern.find('*') != std::string_view::npos) return GlobMatch(pattern, path);
  return path.size() > pattern.size() && path.starts_with(pattern) && path[pattern.size()] == '/';
}

Result<Session> WorkStart(const Paths& paths, std::string_view project, int64_t ttl, bool allowSensitive,
                          const WorkStartOptions& opts) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  if (auto st = CheckTTL(ttl); !st) return Fail(st.error());
  // Another command (a settle, a rekey) may hold the project for a while: said once, so a
  // silent wait is not taken for a hang.
  auto lock = lockProjectNoticing(paths, project, std::chrono::seconds(1), [&] {
    if (opts.OnLockWait)
      opts.OnLockWait(
          Sprintf("[vault] 等待项目锁：%s 正被另一个命令使用（settle/rekey/…），其结束后 work start 继续", project));
  });
  if (!lock) return Fail(lock.error());
  if (auto st = requireReadPassphrase(paths); !st) return Fail(st.error());
  if (ttl < 1) ttl = kDefaultSessionTTL;
  return workStart(paths, project, ttl, allowSensitive, opts);
}

namespace {

// One work start's state as its steps fill it in.
struct StartRun {
  StartRun(const Paths& paths, std::string_view project, int64_t ttl, bool allowSensitive, const WorkStartOptions& opts)
      : paths(paths), project(project), proj(project), ttl(ttl), allowSensitive(allowSensitive), opts(opts) {}
  const Paths& paths;
  std::string_view project;
  std::string proj;
  int64_t ttl;
  bool allowSensitive;
  const WorkStartOptions& opts;
  std::string workspace;
  std::optional<SecretBytes> dek;
  Manifest man;
  std::vector<const FileEntry*> released;  // into man
  std::set<std::string> modules;
  int64_t withheld = 0;
  Session s;
};

// The TTL and the session state allow a start; an interrupted settle's commit is finished
// and a session whose settle moved the workspace out is ended first.
Status checkStartState(StartRun& r) {
  const Paths& paths = r.paths;
  std::string_view project = r.project;
  if (auto st = CheckTTL(r.ttl); !st) return Fail(st.error());
  auto meta = loadMeta(paths, project);
  if (!meta) return Fail(Sprintf("vault: 项目不存在: %s", project));
  // Records left half swapped by an interrupted settle are finished before they are read.
  if (auto resumed = resumeCommitsUnderLock(paths, project); !resumed)
    return Fail(Errorf("vault: 上次 settle 的提交未能补完，请稍后重试: %w", resumed.error()));

  // Work start holds the project lock from before this check to its end, so a marker still
  // saying "materializing" can only be left by an interrupted run: it is taken as stale.
  // A settle killed after moving the workspace out left its marker: that session is over.
  (void)endSessionWithoutWorkspace(paths, project);
  bool staleMaterializing = false;
  if (auto s = loadSession(paths, project); s && s->Materializing) {
    staleMaterializing = true;
    Json f = Json::object();
    f["project"] = r.proj;
    f["started_at"] = RFC3339NanoUTC(s->StartedAt);
    (void)Audit(paths, "work-start-stale-marker", std::move(f));
  }
  if (!staleMaterializing)
    if (auto st = checkOp(paths, project, OpWorkStart); !st) return Fail(st.error());
  return Ok();
}

// Plaintext left in the workspace goes into quarantine (an empty workspace just goes); the
// old marker and session key go too.
Status clearStaleWorkspace(StartRun& r) {
  const Paths& paths = r.paths;
  std::string_view project = r.project;
  const std::string& proj = r.proj;
  const WorkStartOptions& opts = r.opts;
  r.workspace = paths.PlainDir(project);
  const std::string& workspace = r.workspace;
  struct stat wst;
  if (lstat(workspace.c_str(), &wst) == 0) {
    if (S_ISLNK(wst.st_mode))
      return Fail(Sprintf("vault: 工作区 %s 是符号链接，拒绝 work start（请手工检查链接目标）", workspace));
    if (S_ISDIR(wst.st_mode)) {
      if (HasEntries(workspace) != 1) {
        osfs::RemoveAll(workspace);
      } else {
        auto batch = quarantinePlainDir(paths, project, kReasonWorkStartStale);
        if (!batch) return Fail(Sprintf("vault: 旧明文目录无法移走（%v）；请先 settle/手工处理后重试", batch.error()));
        Warn(opts.WarnTo, Sprintf("[vault] 警告：%s 存在旧明文残留，已移入 quarantine: %s", project, *batch));
        Json f = Json::object();
        f["project"] = proj;
        f["path"] = *batch;
        f["why"] = "work start 前发现无有效会话的明文残留";
        (void)Audit(paths, "stale-plain-quarantine", std::move(f));
        // What the quarantine leaves are links and special entries, never plaintext; they
        // go too, so that no released file can be written through one of them.
        osfs::RemoveAll(workspace);
      }
    }
  }
  crashPoint("work-start-stale-cleared");

  (void)unlink(paths.SessionMarker(project).c_str());
  dropSessionDEK(paths, project);
  return Ok();
}

// The data key (through the master key) and the stored manifest.
Status openStoreForStart(StartRun& r) {
  auto dek = loadDEKThroughMaster(r.paths, r.project);
  if (!dek) return Fail(dek.error());
  r.dek = std::move(*dek);
  auto man = loadManifest(r.paths, r.project, *r.dek);
  if (!man) return Fail(man.error());
  r.man = std::move(*man);
  return Ok();
}

// The files to release: the selection (--only, else --module, else all), secrets only when
// allowed.
Status selectReleased(StartRun& r) {
  const WorkStartOptions& opts = r.opts;
  const bool allowSensitive = r.allowSensitive;
  const Manifest* man = &r.man;
  std::vector<const FileEntry*>& released = r.released;
  std::set<std::string>& modules = r.modules;
  int64_t& withheld = r.withheld;
  for (const auto& e : man->Files) {
    bool candidate;
    if (!opts.Only.empty()) {
      candidate = std::any_of(opts.Only.begin(), opts.Only.end(),
                              [&](const std::string& p) { return matchPathOnly(p, e.Path); });
    } else if (!opts.Modules.empty()) {
      candidate = std::find(opts.Modules.begin(), opts.Modules.end(), e.Module) != opts.Modules.end();
    } else {
      candidate = true;
    }
    if (candidate && (!e.Secret || allowSensitive)) {
      released.push_back(&e);
      modules.insert(e.Module);
    } else {
      ++withheld;
    }
  }

  return Ok();
}

// The workspace folder, then the marker (still materializing) and the session key.
Status writeMarkerAndKey(StartRun& r) {
  const Paths& paths = r.paths;
  const std::string& workspace = r.workspace;
  struct stat wst;
  if (auto st = fsutil::MkdirAll(workspace, 0700); !st) return Fail(st.error());
  if (lstat(workspace.c_str(), &wst) != 0 || !S_ISDIR(wst.st_mode))
    return Fail(Sprintf("vault: 工作区 %s 不是目录，拒绝 work start", workspace));

  Session& s = r.s;
  s.Project = r.proj;
  s.StartedAt = (r.opts.SessionClock ? *r.opts.SessionClock : SystemClock()).Now();
  s.TTL = r.ttl;
  s.ExpiresAt = s.StartedAt + std::chrono::seconds(r.ttl);
  for (const auto* e : r.released) s.Released.push_back(e->Path);
  s.Modules.assign(r.modules.begin(), r.modules.end());
  s.Materializing = true;
  if (auto st = saveSession(paths, s); !st) return Fail(st.error());
  crashPoint("work-start-marker");
  if (auto st = saveSessionDEK(paths, r.project, *r.dek); !st) {
    (void)unlink(paths.SessionMarker(r.project).c_str());
    return Fail(st.error());
  }
  crashPoint("work-start-key");
  return Ok();
}

// A start that failed after its marker: workspace, marker and session key go.
void abandonStart(const StartRun& r) {
  osfs::RemoveAll(r.workspace);
  (void)unlink(r.paths.SessionMarker(r.project).c_str());
  dropSessionDEK(r.paths, r.project);
}

// Writes the released files and the guard page into the workspace.
Status releaseFiles(StartRun& r) {
  const Paths& paths = r.paths;
  std::string_view project = r.project;
  const std::string& workspace = r.workspace;
  const SecretBytes* dek = &*r.dek;
  const Manifest* man = &r.man;
  const std::vector<const FileEntry*>& released = r.released;
  auto cleanup = [&] { abandonStart(r); };

  objectCandidateIndex index = buildObjectCandidateIndex(*man);
  // Files go out in batches of two per worker. Their folders are made and their targets
  // checked here, in manifest order; the pool opens and writes the files (each synced before
  // it takes its name); the folders are synced once at the end, so the whole workspace is
  // durable before the marker says active. A failure is the first one in manifest order.
  atomicfile::Batch written;
  const size_t batchSize = static_cast<size_t>(Jobs()) * 2;
  std::vector<std::string> targets;
  for (size_t at = 0; at < released.size(); at += batchSize) {
    size_t n = std::min(batchSize, released.size() - at);
    targets.clear();
    std::optional<Error> pathErr;  // the first target that may not be written, ends the batch
    for (size_t i = 0; i < n && !pathErr; ++i) {
      const FileEntry& e = *released[at + i];
      auto target = SafeWorkspacePath(workspace, e.Path);
      Status st = target ? MakeParentsUnder(workspace, e.Path, written) : Fail(target.error());
      if (st) st = CheckWorkspaceWriteTarget(workspace, *target);
      if (st) {
        targets.push_back(std::move(*target));
        continue;
      }
      pathErr = st.error();
      // One thread opens the content before it makes the folders: that error comes first.
      if (target)
        if (auto opened = openManifestFileTo(paths, project, index, *dek, e, [](std::string_view) { return Ok(); });
            !opened)
          pathErr = opened.error();
    }
    auto st = ForEachIndex(targets.size(), [&](size_t i) -> Status {
      const FileEntry& e = *released[at + i];
      // A large file streams from its object into the new file; a failed open drops it.
      return written.WriteWith(targets[i], (e.Mode & 0700) | 0600, [&](atomicfile::Sink& out) {
        return openManifestFileTo(paths, project, index, *dek, e,
                                  [&](std::string_view piece) { return out.Put(piece); });
      });
    });
    if (st && pathErr) st = Fail(*pathErr);
    if (!st) {
      cleanup();
      return Fail(st.error());
    }
    for (size_t i = 0; i < n; ++i) crashPoint("work-start-file");
  }
  written.Sync();

  if (auto st = atomicfile::WriteFile(filepath::Join({workspace, ".varnox-guard.md"}),
                                      guardtext::GuardPage(project, workspace), 0600);
      !st) {
    cleanup();
    return Fail(st.error());
  }
  crashPoint("work-start-guard");
  return Ok();
}

// The marker says active: the session is open.
Status markActive(StartRun& r) {
  r.s.Materializing = false;
  if (auto st = saveSession(r.paths, r.s); !st) {
    abandonStart(r);
    return Fail(st.error());
  }
  crashPoint("work-start-done");
  Json f = Json::object();
  f["project"] = r.proj;
  f["ttl"] = r.ttl;
  f["released"] = static_cast<int64_t>(r.released.size());
  f["withheld"] = r.withheld;
  f["modules"] = r.s.Modules;
  if (f["modules"].is_null()) f["modules"] = Json::array();
  f["allow_sensitive"] = r.allowSensitive;
  (void)Audit(r.paths, "work-start", std::move(f));
  return Ok();
}

}  // namespace

Result<Session> workStart(const Paths& paths, std::string_view project, int64_t ttl, bool allowSensitive,
                          const WorkStartOptions& opts) {
  StartRun run(paths, project, ttl, allowSensitive, opts);
  for (auto step : {checkStartState, clearStaleWorkspace, openStoreForStart, selectReleased, writeMarkerAndKey,
                    releaseFiles, markActive})
    if (auto st = step(run); !st) return Fail(st.error());
  return run.s;
}

}  // namespace varnox::vault
