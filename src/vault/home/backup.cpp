#include "vault/home/backup_internal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filelock.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "crypto/sealed_file.h"
#include "keychain/keychain.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "vault/home/crash_point.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kService = "varnox";
constexpr std::string_view kAccount = "backup-key";

constexpr std::string_view kBackupWorkPrefix = "backup-";
constexpr std::string_view kRestoreWorkPrefix = "restore-";

// The lock on a working folder itself: taken by its writer, tried by the reaper.
constexpr FileLockOptions kWorkDirLock{
    .create = false, .mode = 0700, .follow_links = false, .directory = true, .shared = false, .read_write = false};

// A fresh private folder prefix-XXXXXX under run/tmp, removed when this goes away. Its
// writer holds a lock on the folder while it lives, so a folder left by a killed process
// is told apart from one in use (reapBackupWorkDirs).
class WorkDir {
 public:
  static Result<WorkDir> Make(const Paths& paths, std::string_view prefix) {
    std::string tmp = filepath::Join({paths.Root, "run", "tmp"});
    if (auto st = fsutil::MkdirAll(tmp, 0700); !st) return Fail(st.error());
    // Made under a hidden name and locked before it takes its own, so the reaper never sees
    // it unlocked while its writer is alive.
    std::string tmpl = filepath::Join({tmp, "." + std::string(prefix) + "XXXXXX"});
    if (!mkdtemp(tmpl.data())) return Fail(fsutil::PathError("mkdtemp", tmpl, errno));
    (void)chmod(tmpl.c_str(), 0700);
    WorkDir w;
    w.path_ = tmpl;
    auto lock = FileLock::TryTake(tmpl, kWorkDirLock);
    if (!lock) return Fail(lock.error());
    if (!lock->held()) return Fail(Sprintf("vault: 备份临时目录 %s 被占用", tmpl));
    w.lock_ = std::move(*lock);
    std::string named = filepath::Join({tmp, filepath::Base(tmpl).substr(1)});
    if (rename(tmpl.c_str(), named.c_str()) != 0) return Fail(fsutil::PathError("rename", tmpl, errno));
    w.path_ = named;
    return w;
  }
  WorkDir() = default;
  WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)), lock_(std::move(o.lock_)) { o.path_.clear(); }
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir() {
    if (!path_.empty()) osfs::RemoveAll(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FileLock lock_;  // released after the folder is gone
};

// An empty file of mode 0600 at path, so what a tool writes there is private whatever the
// umask says.
Status CreatePrivateFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  (void)fchmod(fd, 0600);
  close(fd);
  return Ok();
}

Result<platform::RunResult> RunTar(std::vector<std::string> args) {
  args.insert(args.begin(), platform::ToolPath(platform::Tool::Tar));
  auto r = platform::Run({.argv = std::move(args)});
  if (!r) return Fail(r.error());
  if (r->exit_code != 0) {
    std::string why = r->signal ? Sprintf("signal %d", r->signal) : Sprintf("exit status %d", r->exit_code);
    return Fail(Error(why));
  }
  return r;
}

// The archive unpacks to dest/<base>/…: refuse a destination where that is the live home
// (its parent) or one inside the home, so a restore can never roll the home back.
Status checkRestoreDest(const Paths& paths, const std::string& dest) {
  std::string root = osfs::ResolveExisting(paths.Root);
  std::string target = osfs::ResolveExisting(dest);
  std::string unpacked = osfs::ResolveExisting(filepath::Join({target, filepath::Base(root)}));
  if (unpacked == root || osfs::SameOrUnder(root, target) || osfs::SameOrUnder(root, unpacked))
    return Fail(Sprintf("backup: 拒绝解包到正在使用的 home（%s）：请选 home 之外的目录", root));
  return Ok();
}

}  // namespace

bool backupDisabled() {
  auto v = settings::Get(settings::kBackupDisable);
  if (!v) return false;
  std::string t = LowerASCII(TrimSpace(*v));
  return t == "1" || t == "true";
}

int backupKeepCount() {
  auto v = settings::Get(settings::kBackupKeep);
  if (!v) return 14;
  std::string t(TrimSpace(*v));
  size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i == t.size() || !std::all_of(t.begin() + i, t.end(), [](char c) { return c >= '0' && c <= '9'; })) return 14;
  if (t[0] == '-') return 14;
  std::string digits = t.substr(i);
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return 14;  // zero
  if (digits.size() > 4) return 1000;
  int n = std::stoi(digits);
  return std::min(n, 1000);
}

void pruneBackups(const std::string& dir) {
  std::vector<std::string> backups;
  for (const auto& name : osfs::SortedNames(dir))
    if (name.ends_with(".vxbk")) backups.push_back(filepath::Join({dir, name}));
  size_t keep = static_cast<size_t>(backupKeepCount());
  if (backups.size() <= keep) return;
  for (size_t i = 0; i < backups.size() - keep; ++i) {
    (void)unlink(backups[i].c_str());
    (void)unlink((backups[i] + ".sha256").c_str());
  }
}

Result<SecretBytes> BackupKey(const Paths& paths, bool create) {
  auto v = keychain::Get(kService, kAccount);
  if (!v && !Is(v.error(), keychain::ErrNotFound))
    return Fail(Errorf("vault: 读备份加密钥失败（拒绝生成新钥以免旧备份失效）: %w", v.error()));
  if (v && !v->empty()) {
    std::string text(TrimSpace(v->view()));
    auto raw = Base64Decode(text);
    crypto::Zero(text);
    if (!raw || raw->size() != 32) {
      if (raw) crypto::Zero(*raw);
      return Fail("vault: 备份加密钥损坏（应为 32 字节的 base64），拒绝使用也不生成新钥（以免旧备份失效）");
    }
    SecretBytes key(*raw);
    crypto::Zero(*raw);
    return key;
  }
  if (!create) return Fail("vault: 无备份加密钥");
  auto key = crypto::RandomKey();
  if (!key) return Fail(key.error());
  std::string text = Base64Encode(key->view());
  auto st = keychain::Set(kService, kAccount, text);
  crypto::Zero(text);
  if (!st) return Fail(st.error());
  return std::move(*key);
}

Status AutoBackup(const Paths& paths) {
  if (backupDisabled()) {
    Json f = Json::object();
    f["reason"] = "config";
    (void)Audit(paths, "vault-backup-skipped", std::move(f));
    return Ok();
  }
  std::string backups = filepath::Join({paths.Root, "backups"});
  if (auto st = fsutil::MkdirAll(backups, 0700); !st) return st;
  std::string stamp = StampUTC(Now());
  auto work = WorkDir::Make(paths, kBackupWorkPrefix);
  if (!work) return Fail(work.error());

  auto abs = filepath::Abs(paths.Root);
  std::string root = abs ? *abs : paths.Root;
  std::string parent = filepath::Dir(root), base = filepath::Base(root);
  std::string archive = filepath::Join({work->path(), "vault-" + stamp + ".tar.gz"});
  // The archive holds the store's keys and records in the clear until it is sealed.
  if (auto st = CreatePrivateFile(archive); !st) return st;
  // "--" ends the options, so a home whose name begins with "-" is never read as one.
  auto first = RunTar({"-czf", archive, "-C", parent, "--", base + "/vault", base + "/seal", base + "/keystore",
                       base + "/master.vxk", base + "/control"});
  if (!first) {
    auto second = RunTar({"-czf", archive, "--exclude", base + "/plain", "--exclude", base + "/logs", "--exclude",
                          base + "/backups", "-C", parent, "--", base});
    if (!second) return Fail(Errorf("vault backup: %w", second.error()));
  }
  crashPoint("backup-archived");
  // The archive is sealed in pieces straight into the backup file (the same format as one
  // seal of the whole archive), and the sealed bytes are digested on the way.
  int afd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (afd < 0) return Fail(fsutil::PathError("open", archive, errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{afd};
  auto key = BackupKey(paths, true);
  if (!key) return Fail(key.error());
  std::string name = "vault-" + stamp + ".vxbk";
  std::string file = filepath::Join({backups, name});
  crypto::SM3Stream digest;
  // Atomic: a failed write must not destroy an earlier backup of the same second.
  auto st = atomicfile::WriteFileWith(file, 0600, [&](atomicfile::Sink& out) -> Status {
    auto sealed =
        crypto::SealFileStream(key->view(), osfs::ReadAtFd(afd, archive), kBackupLabel, [&](std::string_view piece) {
          digest.Update(piece);
          return out.Put(piece);
        });
    if (!sealed) return Fail(sealed.error());
    return Ok();
  });
  key->clear();
  if (!st) return st;
  (void)unlink(archive.c_str());
  if (auto st = atomicfile::WriteFile(file + ".sha256", HexEncode(digest.Finish()) + "\n", 0600); !st) return st;
  pruneBackups(backups);
  Json f = Json::object();
  f["file"] = name;
  f["encrypted"] = true;
  (void)Audit(paths, "vault-backup", std::move(f));
  return Ok();
}

Status OpenBackup(const Paths& paths, const std::string& file, const std::string& dest) {
  if (auto st = checkRestoreDest(paths, dest); !st) return st;
  // Opened in pieces: the MAC over the whole backup is checked before anything is written.
  int bfd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (bfd < 0) {
    auto data = ReadWholeFile(file);  // its error, as for any unreadable file
    return Fail(data ? fsutil::PathError("open", file, EIO) : data.error());
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{bfd};
  struct stat bst;
  if (fstat(bfd, &bst) != 0) return Fail(fsutil::PathError("stat", file, errno));
  auto key = BackupKey(paths, false);
  if (!key) return Fail(key.error());
  auto work = WorkDir::Make(paths, kRestoreWorkPrefix);
  if (!work) return Fail(work.error());
  std::string archive = filepath::Join({work->path(), "vault.tar.gz"});
  std::optional<Error> openErr;
  auto wst = atomicfile::WriteFileWith(archive, 0600, [&](atomicfile::Sink& out) -> Status {
    Status put = Ok();
    auto opened =
        crypto::OpenFileAnyCandidatesStream(key->view(), osfs::ReadAtFd(bfd, file), static_cast<uint64_t>(bst.st_size),
                                            {std::string(kBackupLabel)}, std::nullopt, [&](std::string_view piece) {
                                              put = out.Put(piece);
                                              return put;
                                            });
    if (!opened && put) openErr = opened.error();
    return opened;
  });
  key->clear();
  if (openErr) return Fail(Errorf("vault: 备份包解封失败: %w", *openErr));
  if (!wst) return wst;
  if (auto st = fsutil::MkdirAll(dest, 0700); !st) return st;
  // An existing file is never overwritten: tar stops with an error instead, which is reported.
  auto r = platform::Run(
      {.argv = {platform::ToolPath(platform::Tool::Tar), "--keep-old-files", "-xzf", archive, "-C", dest}});
  if (!r) return Fail(Errorf("vault: 解包失败: %v %s", r.error(), ""));
  if (r->exit_code != 0) {
    std::string why = r->signal ? Sprintf("signal %d", r->signal) : Sprintf("exit status %d", r->exit_code);
    return Fail(Sprintf("vault: 解包失败: %v %s", why, r->err));
  }
  return Ok();
}

std::vector<std::string> reapBackupWorkDirs(const Paths& paths, TimePoint now) {
  std::vector<std::string> msgs;
  std::string tmp = filepath::Join({paths.Root, "run", "tmp"});
  for (const auto& name : osfs::SortedNames(tmp)) {
    // A hidden one is a folder not yet named (or left just then): judged by its age alone.
    bool hidden = name.starts_with(".");
    std::string_view bare = std::string_view(name).substr(hidden ? 1 : 0);
    if (!bare.starts_with(kBackupWorkPrefix) && !bare.starts_with(kRestoreWorkPrefix)) continue;
    std::string dir = filepath::Join({tmp, name});
    auto lock = FileLock::TryTake(dir, kWorkDirLock);
    if (!lock) continue;
    struct stat st;
    bool abandoned = !hidden && lock->held();
    bool stale = lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                 TimePoint{std::chrono::seconds(st.st_mtim.tv_sec)} <= now - std::chrono::hours(1);
    if (abandoned || stale) {
      osfs::RemoveAll(dir);
      struct stat gone;
      if (lstat(dir.c_str(), &gone) != 0 && errno == ENOENT) {
        msgs.push_back(Sprintf("清理中断的备份临时目录: %s", dir));
        Json f = Json::object();
        f["path"] = dir;
        (void)Audit(paths, "backup-work-reaped", std::move(f));
      }
    }
  }
  return msgs;
}

void autoBackupOrWarn(const Paths& paths, Warnings* warnings) {
  auto st = AutoBackup(paths);
  if (st) return;
  Json f = Json::object();
  f["err"] = st.error().message();
  (void)Audit(paths, "vault-backup-failed", std::move(f));
  Warn(warnings, Sprintf("[vault] 警告：自动备份失败（主流程继续）：%v", st.error()));
}

}  // namespace varnox::vault
