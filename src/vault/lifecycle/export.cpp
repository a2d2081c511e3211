#include "vault/lifecycle/export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "vault/home/lock_internal.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/session_key_internal.h"
#include "vault/session/session.h"
#include "vault/session/workspace_path.h"
#include "vault/session/workspace_quarantine_internal.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/meta.h"
#include "vault/store/objects_internal.h"
#include "vault/store/verify_internal.h"

namespace varnox::vault {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Error LinkRefused(const std::string& path) {
  return Error(Sprintf("vault: 导出目标路径含符号链接，拒绝写入: %s", path));
}

// Opens (making it 0700 when missing) each folder of rel's parent below the folder dirfd,
// never following a link; returns the descriptor of the last one.
Result<Fd> OpenParentNoFollow(int rootfd, const std::string& rootPath, std::string_view rel) {
  Fd cur(::dup(rootfd));
  if (cur.get() < 0) return Fail(fsutil::PathError("dup", rootPath, errno));
  std::string parent = filepath::Dir(rel);
  if (parent == ".") return cur;
  std::string shown = rootPath;
  size_t start = 0;
  while (start <= parent.size()) {
    size_t slash = parent.find('/', start);
    std::string part = parent.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    shown = filepath::Join({shown, part});
    if (::mkdirat(cur.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail(fsutil::PathError("mkdir", shown, errno));
    int next = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st;
      if (err == ELOOP ||
          (err == ENOTDIR && ::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
        return Fail(LinkRefused(shown));
      return Fail(fsutil::PathError("open", shown, err));
    }
    cur = Fd(next);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return cur;
}

// The atomic write inside a checked folder: a fresh temporary file, mode, sync, rename over
// name (a link in its place is replaced, never followed), sync of the folder.
Status WriteAt(int dirfd, const std::string& shown, const std::string& name, std::string_view data, mode_t mode) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint8_t rnd[8];
    if (auto st = crypto::RandomFill(rnd, sizeof rnd); !st) return st;
    tmp = ".tmp-" + HexEncode(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd));
    fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(fsutil::PathError("open", shown, errno));
  }
  if (fd < 0) return Fail(fsutil::PathError("open", shown, EEXIST));
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(fsutil::PathError(op, shown, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(fsutil::PathError("close", shown, err));
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Fail(fsutil::PathError("rename", shown, err));
  }
  ::fsync(dirfd);
  return Ok();
}

Json ModulesField(const std::vector<std::string>& modules) {
  if (modules.empty()) return Json();
  Json arr = Json::array();
  for (const auto& m : modules) arr.push_back(m);
  return arr;
}

// True when the workspace folder holds at least one entry.
bool WorkspaceHasEntries(const std::string& dir) { return !osfs::SortedNamesNoFollow(dir).empty(); }

Status ExportUnderLock(const Paths& paths, std::string_view project, const std::string& dest, const ExportOptions& opts,
                       int& count, bool& removedProject) {
  const std::string proj(project);
  auto meta = loadMeta(paths, project);
  if (!meta) return Fail(meta.error());
  if (auto st = checkOp(paths, project, OpRelease); !st) return Fail(st.error());

  auto abs = filepath::Abs(dest);
  if (!abs) return Fail(Sprintf("vault: 导出目标无法解析为绝对路径: %s", dest));
  // The plaintext must never land in the home root (the store, workspaces, key files).
  const std::string realRoot = osfs::ResolveExisting(paths.Root);
  if (pathUnder(realRoot, osfs::ResolveExisting(*abs)))
    return Fail(Sprintf("vault: 导出目标位于库根内，拒绝: %s", dest));

  auto dek = loadDEKThroughMaster(paths, project);
  if (!dek) return Fail(dek.error());
  auto man = loadManifest(paths, project, *dek);
  if (!man) return Fail(man.error());

  if (opts.Outside) {
    auto ok = Verify(paths, project);
    if (!ok || !*ok) {
      Error cause = ok ? Error("verify failed") : ok.error();
      return Fail(Errorf("vault: 校验未通过，拒绝移出保险库: %v", cause));
    }
    // Unsettled plaintext in the workspace would go with the project: it is sealed first.
    if (WorkspaceHasEntries(paths.PlainDir(project))) {
      auto batch = quarantinePlainDir(paths, project, kReasonOrphanPlain);
      if (!batch) return Fail(Errorf("vault: 工作区仍有未收工明文且无法加密隔离，拒绝移出保险库: %w", batch.error()));
      Warn(opts.WarnTo, Sprintf("[vault] 警告：%s 的工作区仍有明文，已加密隔离: %s", project, *batch));
    }
  }

  if (auto st = fsutil::MkdirAll(*abs, 0700); !st) return Fail(st.error());
  const std::string realDest = osfs::ResolveExisting(*abs);
  if (pathUnder(realRoot, realDest)) return Fail(Sprintf("vault: 导出目标位于库根内，拒绝: %s", dest));
  Fd root(::open(realDest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    if (errno == ELOOP) return Fail(LinkRefused(realDest));
    return Fail(fsutil::PathError("open", realDest, errno));
  }

  std::set<std::string> modules(opts.Modules.begin(), opts.Modules.end());
  objectCandidateIndex index = buildObjectCandidateIndex(*man);
  for (const auto& e : man->Files) {
    if (!modules.empty() && !modules.contains(e.Module)) continue;
    if (e.Secret && !opts.AllowSensitive) continue;
    auto target = SafeWorkspacePath(realDest, e.Path);
    if (!target) return Fail(target.error());
    auto content = openManifestFile(paths, project, index, *dek, e);
    if (!content) return Fail(content.error());
    auto dir = OpenParentNoFollow(root.get(), realDest, e.Path);
    Status st = dir ? WriteAt(dir->get(), *target, filepath::Base(e.Path), *content, (e.Mode & 0700) | 0600)
                    : Status(Fail(dir.error()));
    crypto::Zero(*content);
    if (!st) return st;
    ++count;
  }

  if (opts.Outside) {
    if (auto st = osfs::RemoveTree(paths.ProjectDir(project)); !st) return st;
    removedProject = true;
    (void)::unlink(paths.SessionMarker(project).c_str());
    dropSessionDEK(paths, project);
    osfs::RemoveAll(paths.PlainDir(project));
    if (!meta->SourceDir.empty()) (void)::unlink(filepath::Join({meta->SourceDir, ".varnox-mount.json"}).c_str());
    (void)DeleteKeysForProject(paths, project);
  }
  return Ok();
}

}  // namespace

Status Export(const Paths& paths, std::string_view project, const std::string& dest, ExportOptions opts, int* written) {
  int count = 0;
  if (written) *written = 0;
  if (auto st = ValidateProjectID(project); !st) return st;
  // A release removes the project afterwards: every stored file must have been written.
  if (opts.Outside && (!opts.AllowSensitive || !opts.Modules.empty()))
    return Fail("vault: 移出保险库必须写出全部文件（含密文件、不限模块），拒绝部分导出后删除项目");
  auto lock = lockProject(paths, project);
  if (!lock) return Fail(lock.error());
  bool removed = false;
  Status st = ExportUnderLock(paths, project, dest, opts, count, removed);
  if (written) *written = count;
  if (st || count > 0) {
    Json f = Json::object();
    f["project"] = std::string(project);
    f["dest"] = dest;
    f["files"] = count;
    f["outside"] = opts.Outside;
    f["allow_sensitive"] = opts.AllowSensitive;
    f["modules"] = ModulesField(opts.Modules);
    if (!st) f["err"] = st.error().message();
    (void)Audit(paths, "export", std::move(f));
  }
  return st;
}

namespace {

// Whether the live session released rel (exact text).
Result<bool> sessionAllows(const Paths& paths, std::string_view project, std::string_view rel) {
  std::string marker = paths.SessionMarker(project);
  int err = 0;
  auto text = fsutil::ReadFile(marker, &err);
  if (!text) {
    if (err == ENOENT) return false;
    return Fail(Errorf("vault: 读会话状态失败: %w", text.error()));
  }
  auto s = ParseSession(*text);
  if (!s) return Fail(Errorf("vault: 会话状态损坏: %w", s.error()));
  for (const auto& r : s->Released)
    if (r == rel) return true;
  return false;
}

void AuditReadDenied(const Paths& paths, std::string_view project, std::string_view rel, std::string_view reason) {
  Json f = Json::object();
  f["project"] = std::string(project);
  f["path"] = std::string(rel);
  f["reason"] = std::string(reason);
  (void)Audit(paths, "read-denied", std::move(f));
}

}  // namespace

Result<std::string> ReadData(const Paths& paths, std::string_view project, std::string_view rel) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  if (rel.find("..") != std::string_view::npos) return Fail("vault: 路径非法");
  if (auto st = checkOp(paths, project, OpRead); !st) return Fail(st.error());
  auto allowed = sessionAllows(paths, project, rel);
  if (!allowed) return Fail(allowed.error());
  if (!*allowed) {
    AuditReadDenied(paths, project, rel, "not-released-in-session");
    return Fail(Sprintf("vault: 本次会话未放行 %s（work start 只物化了被授权的文件）", rel));
  }
  auto dek = loadDEKThroughMaster(paths, project);
  if (!dek) return Fail(dek.error());
  auto man = loadManifest(paths, project, *dek);
  if (!man) return Fail(man.error());
  objectCandidateIndex index = buildObjectCandidateIndex(*man);
  for (const auto& e : man->Files) {
    if (e.Path != rel) continue;
    if (e.Secret) {
      AuditReadDenied(paths, project, rel, "secret-file");
      return Fail("vault: 含密文件默认不可按需读取");
    }
    auto content = openManifestFile(paths, project, index, *dek, e);
    if (!content) return Fail(content.error());
    Json f = Json::object();
    f["project"] = std::string(project);
    f["path"] = std::string(rel);
    f["size"] = e.Size;
    f["result"] = "ok";
    (void)Audit(paths, "read", std::move(f));
    return content;
  }
  AuditReadDenied(paths, project, rel, "not-in-manifest");
  return Fail(Sprintf("vault: 清单中无 %s", rel));
}

Status ReadOne(const Paths& paths, std::string_view project, std::string_view rel, const std::string& target) {
  auto data = ReadData(paths, project, rel);
  if (!data) return Fail(data.error());
  Status st = Ok();
  if (target.empty() || target == "-") {
    if (std::fwrite(data->data(), 1, data->size(), stdout) != data->size() || std::fflush(stdout) != 0)
      st = Fail(fsutil::PathError("write", "/dev/stdout", errno));
  } else {
    st = atomicfile::WriteFile(target, *data, 0600);
  }
  crypto::Zero(*data);
  return st;
}

}  // namespace varnox::vault
