#include "vault/store/ingest_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/fault.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "guardtext/guardtext.h"
#include "vault/home/backup_internal.h"
#include "vault/home/crash_point.h"
#include "vault/home/lock_internal.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/seal_internal.h"
#include "vault/store/merkle_internal.h"
#include "vault/store/objects_internal.h"
#include "vault/store/scan_internal.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {

Json MountMarkerJson(std::string_view project) {
  Json j = Json::object();
  j["format"] = "vxpack2";
  j["project_id"] = std::string(project);
  return j;
}

namespace {

// What a stored source file looked like when it was read; a file that no longer matches
// was changed after it was sealed and is left in place.
struct FileStamp {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;
};

bool SameStamp(const FileStamp& a, const struct stat& st) {
  return a.dev == st.st_dev && a.ino == st.st_ino && a.size == st.st_size && a.mtime.tv_sec == st.st_mtim.tv_sec &&
         a.mtime.tv_nsec == st.st_mtim.tv_nsec && a.ctime.tv_sec == st.st_ctim.tv_sec &&
         a.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

bool IsKeptTopName(const std::string& name) {
  return name == ".git" || name == ".varnox-mount.json" || name == ".varnox-guard.md";
}

// Non-directory entries left below dir (top-level .git, marker and guard page aside).
void CountLeft(const std::string& root, const std::string& rel, int& n, std::string& first) {
  std::string dir = rel.empty() ? root : filepath::Join({root, rel});
  for (const auto& name : osfs::SortedNames(dir)) {
    if (rel.empty() && IsKeptTopName(name)) continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (lstat(filepath::Join({root, r}).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      CountLeft(root, r, n, first);
    } else {
      if (first.empty()) first = r;
      ++n;
    }
  }
}

// Takes out of the source exactly the files that were stored and are unchanged since, with
// the directories this leaves empty; then writes the mount marker and the guard page.
// Returns how many entries stayed (skipped by the scan, added or changed since).
Result<int> clearSourceKeepMarker(const Paths& paths, const std::string& src, std::string_view project,
                                  const Manifest& stored, const std::map<std::string, FileStamp>& stamps,
                                  std::string& first_left) {
  std::set<std::string> dirs;
  // Removing one name of a file with several links changes the file's link count and ctime:
  // the ctime each such removal left, by file, so another stored name of it still counts as
  // unchanged when nothing but that removal touched it.
  std::map<std::pair<dev_t, ino_t>, timespec> unlinkedCtime;
  // Files with one name touch no other stored file: they are unlinked on the pool (a failure
  // reported is still the first in manifest order). Files with several names go here, in
  // order, since each removal changes what the next one of the same file finds.
  std::vector<std::string> single;
  auto unlinkSingles = [&]() -> Status {
    auto st = ForEachIndex(single.size(), [&](size_t i) -> Status {
      if (unlink(single[i].c_str()) != 0) return Fail(fsutil::PathError("remove", single[i], errno));
      return Ok();
    });
    single.clear();
    return st;
  };
  for (const auto& e : stored.Files) {
    auto it = stamps.find(e.Path);
    if (it == stamps.end()) continue;
    std::string path = filepath::Join({src, e.Path});
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool same = SameStamp(it->second, st);
    if (!same) {
      auto ours = unlinkedCtime.find({st.st_dev, st.st_ino});
      FileStamp now = it->second;
      if (ours != unlinkedCtime.end()) now.ctime = ours->second;
      same = ours != unlinkedCtime.end() && SameStamp(now, st);
    }
    if (!same) continue;
    for (std::string d = filepath::Dir(e.Path); d != "." && !d.empty(); d = filepath::Dir(d)) dirs.insert(d);
    if (st.st_nlink <= 1) {
      single.push_back(std::move(path));
      continue;
    }
    int linked = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (unlink(path.c_str()) != 0) {
      int err = errno;
      if (linked >= 0) close(linked);
      if (auto st = unlinkSingles(); !st) return Fail(st.error());
      return Fail(fsutil::PathError("remove", path, err));
    }
    if (linked >= 0) {
      struct stat after;
      if (fstat(linked, &after) == 0) unlinkedCtime[{after.st_dev, after.st_ino}] = after.st_ctim;
      close(linked);
    }
  }
  if (auto st = unlinkSingles(); !st) return Fail(st.error());
  // Deepest first, so a parent is tried after its children; a directory that still holds
  // anything stays.
  std::vector<std::string> order(dirs.begin(), dirs.end());
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& d : order) (void)rmdir(filepath::Join({src, d}).c_str());

  if (auto st = atomicfile::WriteFile(filepath::Join({src, ".varnox-mount.json"}), JsonRecord(MountMarkerJson(project)),
                                      0600);
      !st)
    return Fail(st.error());
  if (auto st = atomicfile::WriteFile(filepath::Join({src, ".varnox-guard.md"}), guardtext::GuardPage(project), 0600);
      !st) {
    Json f = Json::object();
    f["project"] = std::string(project);
    f["where"] = "mount";
    f["err"] = st.error().message();
    (void)Audit(paths, "guide-write-failed", std::move(f));
  }
  int left = 0;
  CountLeft(src, "", left, first_left);
  return left;
}

// Ingest removes what it stores from the source: a source that is the home root, lies in it
// or holds it would seal the store's own keys and records and then delete them. Judged at
// the resolved locations, so no link or relative path gets round it.
Status checkSourceOutsideHome(const Paths& paths, std::string_view source) {
  std::string root = osfs::ResolveExisting(paths.Root);
  std::string src = osfs::ResolveExisting(std::string(source));
  if (src == "/" || osfs::SameOrUnder(root, src) || osfs::SameOrUnder(src, root))
    return Fail(Sprintf("vault: 拒绝入库：源目录 %s 与库目录 %s 重叠（是它、在它之内或包含它），请换一个库外的源目录",
                        src, root));
  return Ok();
}

KeyMeta ingestKeyRecord(std::string_view project) {
  return KeyMeta{.ID = dekKeyID(project),
                 .Name = "project-dek",
                 .Type = "dek",
                 .Project = std::string(project),
                 .Version = 1,
                 .CreatedAt = nowUTC(),
                 .Revoked = false,
                 .Rotatable = true,
                 .Note = {}};
}

// The steps after the project is stored and verified: the source loses the stored files
// (those in stamps, unchanged since), gets the mount marker and the guard page; then the
// backup and the "lock" record. resumed marks the second lock that finishes a killed one.
Result<Meta> finishLock(const Paths& paths, const std::string& src, const Meta& meta, const Manifest& man,
                        const std::map<std::string, FileStamp>& stamps, bool resumed, Warnings* warnings) {
  const std::string& project = meta.ID;
  std::string first_left;
  auto left = clearSourceKeepMarker(paths, src, project, man, stamps, first_left);
  if (!left) return Fail(left.error());
  if (*left > 0)
    Warn(warnings, Sprintf("[vault] 警告：源目录保留了 %d 个未入库的条目（未加密、未删除，如 %s），请自行处理", *left,
                           first_left));
  autoBackupOrWarn(paths, warnings);

  Json f = Json::object();
  f["project"] = project;
  f["source_dir"] = src;
  f["files"] = meta.FileCount;
  f["secrets"] = static_cast<int64_t>(meta.SecretPaths.size());
  f["modules"] = meta.Modules;
  f["vault_hash"] = meta.VaultHash;
  f["source_kept"] = static_cast<int64_t>(*left);
  if (resumed) f["resumed"] = true;
  (void)Audit(paths, "lock", std::move(f));
  return meta;
}

// The mount marker of project stands in the folder: its lock took the stored files out.
bool hasMountMarker(const std::string& src, std::string_view project) {
  auto data = ReadWholeFile(filepath::Join({src, ".varnox-mount.json"}));
  if (!data) return false;
  auto j = ParseJson(*data);
  return j && j->is_object() && j->value("project_id", std::string()) == project;
}

// A lock killed after the project was stored, before its source was emptied, is finished by
// a second lock of the same source and name: once the project verifies, every source file
// whose content is the stored one goes, as the first lock would have taken it.
Result<Meta> resumeInterruptedLock(const Paths& paths, const std::string& src, const Meta& meta, Warnings* warnings) {
  const std::string& project = meta.ID;
  if (auto ok = Verify(paths, project); !ok)
    return Fail(Errorf("vault: 项目 %s 已入库但校验未通过，源目录未动: %w", project, ok.error()));
  (void)ensureKey(paths, ingestKeyRecord(project));
  Manifest stored;
  std::map<std::string, FileStamp> stamps;
  for (const auto& [rel, sum] : meta.ContentHash) {
    stored.Files.push_back(
        FileEntry{.Path = rel, .Module = ModuleOfPath(rel), .Size = 0, .SM3 = sum, .Mode = 0, .Secret = false});
    auto read = osfs::ReadNoFollowAt(src, rel, kMaxIngestFileSize);
    if (!read) continue;
    bool same = HexEncode(crypto::SM3(read->content)) == sum;
    crypto::Zero(read->content);
    const struct stat& st = read->st;
    if (same) stamps[rel] = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  return finishLock(paths, src, meta, stored, stamps, true, warnings);
}

}  // namespace

bool sourceUnmounted(const Meta& meta) { return !meta.SourceDir.empty() && !hasMountMarker(meta.SourceDir, meta.ID); }

bool sourceStillHoldsStoredFiles(const Meta& meta) {
  if (!sourceUnmounted(meta)) return false;
  for (const auto& [rel, sum] : meta.ContentHash) {
    struct stat st;
    if (lstat(filepath::Join({meta.SourceDir, rel}).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  }
  return false;
}

Result<Meta> Lock(const Paths& paths, std::string_view source, std::string_view project, Warnings* warnings) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  if (auto st = requireInitialized(paths); !st) return Fail(st.error());
  if (auto st = checkSourceOutsideHome(paths, source); !st) return Fail(st.error());
  // The new key's record goes into the registry: one that cannot be read stops the ingest
  // before anything is written.
  if (auto keys = readKeys(paths); !keys) return Fail(keys.error());
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());

  auto abs = filepath::Abs(source);
  if (!abs) return Fail(Sprintf("vault: 源目录无效: %s", source));
  std::string src = *abs;
  struct stat sst;
  if (stat(src.c_str(), &sst) != 0 || !S_ISDIR(sst.st_mode)) return Fail(Sprintf("vault: 源目录无效: %s", src));
  if (auto st = paths.Ensure(); !st) return Fail(st.error());
  if (PathExists(paths.metaPath(project))) {
    if (auto meta = loadMeta(paths, project); meta && meta->SourceDir == src && sourceStillHoldsStoredFiles(*meta))
      return resumeInterruptedLock(paths, src, *meta, warnings);
    return Fail(Sprintf("vault: 项目已存在: %s", project));
  }

  auto files = ScanTree(src);
  if (!files) return Fail(files.error());
  if (files->empty()) return Fail("vault: 源目录无业务文件，拒绝空树入库（防清空）");
  for (const auto& rel : *files) {
    struct stat st;
    std::string p = filepath::Join({src, rel});
    if (stat(p.c_str(), &st) == 0 && st.st_size > kMaxIngestFileSize)
      return Fail(Sprintf("vault: 文件过大（%d 字节，上限 %d），拒绝入库（源目录未动）: %s",
                          static_cast<int64_t>(st.st_size), kMaxIngestFileSize, rel));
  }

  (void)SealEnsure(paths);
  auto dek = crypto::RandomKey();
  if (!dek) return Fail(dek.error());

  // From the first key file on, every failure takes the project's folder away again, so a
  // refused or failed ingest never leaves data keys or objects of a project that is not there.
  std::string dir = paths.ProjectDir(project);
  auto rollback = [&](Error e) -> Result<Meta> {
    osfs::RemoveAll(dir);
    return Fail(Errorf("vault: 入库失败，已回滚（源目录保留）: %w", e));
  };

  bool wrote_env = false, wrote_seal = false;
  std::optional<Error> writeErr;  // a key file that could not be written, as opposed to no key
  if (auto master = loadMaster(paths)) {
    auto st = saveDEK(paths, project, *dek, *master);
    wrote_env = static_cast<bool>(st);
    if (!st) writeErr = Errorf("vault: 写 dek.env 失败: %w", st.error());
  }
  if (auto have = SealStatus(paths); have && *have) {
    if (auto ct = SealWrapDEK(paths, *dek)) {
      auto st = SaveSealWrapped(paths, project, *ct);
      wrote_seal = static_cast<bool>(st);
      if (!st && !writeErr) writeErr = Errorf("vault: 写 dek.seal 失败: %w", st.error());
    }
  }
  if (!wrote_env && !wrote_seal) {
    if (writeErr) return rollback(*writeErr);
    osfs::RemoveAll(dir);
    return Fail("vault: 入库需要可用 master 或封装密钥对（先 varnox seal init / 配置口令）");
  }

  if (auto st = fsutil::MkdirAll(filepath::Join({dir, "objects"}), 0700); !st) return rollback(st.error());

  Manifest man;
  Meta meta;
  std::map<std::string, FileStamp> stamps;
  // Files are read in scan order by one thread (the read step and its checks stay in order)
  // and handed to the pool as they come: a worker hashes, seals and writes each one while the
  // next are read, so no file waits for the slowest sync of the files before it. At most two
  // files per worker are in flight. Every object is still written whole and synced before it
  // takes its name; the object folders are synced once, before the manifest that makes the
  // objects count. A failure is the first one in scan order, as on one thread: every file
  // before a failing one still runs to its end, files after it are dropped.
  struct Pending {
    const std::string* rel;
    osfs::NoFollowFile read;  // a large file's content stays empty: it is read in pieces
    std::shared_ptr<osfs::NoFollowFd> large;
    std::string sum, module;
    int64_t size = 0;
    std::optional<Error> err;
  };
  // Files of one module with equal content share an object, sealed under the last of their
  // paths (each one replaces the object of an earlier path): a write of an earlier path after
  // a later one has been written is left out, so the result does not depend on the workers.
  struct Shared {
    std::mutex mu;
    size_t last = 0;
    bool written = false;
  };
  constexpr size_t kNone = static_cast<size_t>(-1);
  const size_t workers = static_cast<size_t>(Jobs());
  std::deque<Pending> items;  // references stay valid as items are appended
  std::deque<size_t> ready;
  std::mutex mu, sharedMu;
  std::condition_variable readyCv;
  bool produced = false;
  std::atomic<size_t> firstFailed{kNone};
  std::map<std::string, Shared> shared;
  std::optional<Error> readErr;
  atomicfile::Batch written;
  auto failAt = [&](size_t i) {
    size_t cur = firstFailed.load();
    while (i < cur && !firstFailed.compare_exchange_weak(cur, i)) {
    }
  };
  auto process = [&](size_t i, Pending& f) {
    auto release = [&] {
      crypto::Zero(f.read.content);
      decltype(f.read.content)().swap(f.read.content);
      f.large.reset();
    };
    if (i > firstFailed.load()) return release();
    f.module = ModuleOfPath(*f.rel);
    // A large file is hashed and sealed at once; its object takes its name below.
    std::optional<SealedLarge> large;
    if (!f.large) {
      f.sum = HexEncode(crypto::SM3(f.read.content));
      f.size = static_cast<int64_t>(f.read.content.size());
    } else if (auto sealed =
                   sealLargeObjectAt(dir, project, *dek, f.module, *f.rel, osfs::ReadAtFd(f.large->fd, f.large->path));
               !sealed) {
      f.err = sealed.error();
      failAt(i);
      return release();
    } else {
      f.sum = sealed->sum;
      f.size = sealed->size;
      large.emplace(std::move(*sealed));
    }
    Shared* one;
    {
      std::lock_guard lock(sharedMu);
      one = &shared[objectIndexKey(f.module, f.sum)];
    }
    std::lock_guard lock(one->mu);
    if (!one->written || one->last < i) {
      Status st = large ? written.Place(large->file, large->path)
                        : writeObjectAt(dir, project, *dek, f.module, f.sum, *f.rel, f.read.content, &written);
      if (!st) {
        f.err = st.error();
        failAt(i);
      } else {
        one->written = true;
        one->last = i;
      }
    }
    release();
  };
  // Takes the next file off the queue and processes it; false when none is left.
  auto takeOne = [&](bool wait) -> bool {
    size_t i;
    Pending* f;
    {
      std::unique_lock lock(mu);
      if (wait) readyCv.wait(lock, [&] { return !ready.empty() || produced; });
      if (ready.empty()) return false;
      i = ready.front();
      ready.pop_front();
      f = &items[i];
    }
    process(i, *f);
    return true;
  };
  auto produce = [&] {
    for (const auto& rel : *files) {
      if (firstFailed.load() != kNone) break;  // nothing after a failed file counts
      (void)fault::Step("ingest-read", rel);   // a test may change the file under the read
      // Read without following a link: an entry swapped for a link or a special file since
      // the scan is not stored, and stays in the source.
      // A large file is kept open and read in pieces where it is hashed and sealed.
      auto opened = osfs::OpenNoFollowAt(src, rel);
      std::shared_ptr<osfs::NoFollowFd> large;
      Result<osfs::NoFollowFile> read = Fail(Error(""));
      if (!opened) {
        read = Fail(opened.error());
      } else if (opened->st.st_size > kStreamAbove) {
        read = osfs::NoFollowFile{.content = {}, .st = opened->st};
        large = std::make_shared<osfs::NoFollowFd>(std::move(*opened));
      } else {
        read = osfs::ReadOpened(*opened);
      }
      if (!read && Is(read.error(), osfs::ErrNotRegularFile)) continue;
      if (!read) {
        // Reported only when none of the files before it fails.
        readErr = read.error();
        break;
      }
      bool full;
      {
        std::lock_guard lock(mu);
        items.push_back(Pending{.rel = &rel,
                                .read = std::move(*read),
                                .large = std::move(large),
                                .sum = {},
                                .module = {},
                                .size = 0,
                                .err = {}});
        ready.push_back(items.size() - 1);
        full = ready.size() > workers;
      }
      readyCv.notify_one();
      if (full) (void)takeOne(false);  // the queue is full: help instead of reading ahead
    }
    {
      std::lock_guard lock(mu);
      produced = true;
    }
    readyCv.notify_all();
    while (takeOne(false)) {
    }
  };
  (void)ForEachIndex(workers, [&](size_t role) -> Status {
    if (role == 0)
      produce();
    else
      while (takeOne(true)) {
      }
    return Ok();
  });
  if (size_t bad = firstFailed.load(); bad != kNone) return rollback(*items[bad].err);
  if (readErr) return rollback(*readErr);
  for (auto& f : items) {
    const std::string& rel = *f.rel;
    const struct stat& st = f.read.st;
    int64_t size = f.size;
    bool secret = IsSecretPath(rel);
    if (secret) meta.SecretPaths.push_back(rel);
    man.Files.push_back(FileEntry{.Path = rel,
                                  .Module = f.module,
                                  .Size = size,
                                  .SM3 = f.sum,
                                  .Mode = static_cast<uint32_t>(st.st_mode & 0777),
                                  .Secret = secret});
    meta.ContentHash[rel] = f.sum;
    meta.BytesPlain += size;
    stamps[rel] = FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  written.Sync();
  if (man.Files.empty()) {
    osfs::RemoveAll(dir);
    return Fail("vault: 源目录无业务文件，拒绝空树入库（防清空）");
  }
  if (auto st = saveManifest(paths, project, man, *dek); !st) return rollback(st.error());
  auto pm = saveMerkles(paths, project, man, *dek);
  if (!pm) return rollback(pm.error());

  meta.ID = std::string(project);
  meta.SourceDir = src;
  meta.CreatedAt = Now();
  meta.UpdatedAt = Now();
  meta.FileCount = static_cast<int64_t>(man.Files.size());
  for (const auto& [mod, root] : pm->Modules) meta.Modules.push_back(mod);  // sorted map
  meta.VaultHash = pm->Root;
  meta.KeyID = "master-1";
  meta.KeyVersion = 1;
  if (auto st = saveMeta(paths, project, meta); !st) return rollback(st.error());

  if (auto ok = verifyWithDEK(paths, project, *dek); !ok) {
    osfs::RemoveAll(dir);
    (void)DeleteKeysForProject(paths, project);
    return Fail(Errorf("vault: 入库自检失败，已回滚（源目录保留）: %w", ok.error()));
  }
  dek->clear();

  (void)UpsertKey(paths, ingestKeyRecord(project));
  crashPoint("lock-stored");
  return finishLock(paths, src, meta, man, stamps, false, warnings);
}

}  // namespace varnox::vault
