#include "vault/contain/quarantine_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "leakroots/leakroots.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"

namespace varnox::vault {
namespace {

// Regular files only: a link planted in the quarantine folder is never sealed through.
bool IsLegacyPlain(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return false;
  std::string base = filepath::Base(path);
  return !path.ends_with(".vxq") && !path.ends_with(".tmp") && !base.starts_with(".");
}

// Removes the empty folders below dir (deepest first), never dir itself.
void RemoveEmptyBelow(const std::string& dir) {
  for (const auto& name : osfs::SortedNamesNoFollow(dir)) {
    std::string p = filepath::Join({dir, name});
    if (!osfs::IsRealDir(p)) continue;
    RemoveEmptyBelow(p);
    (void)::rmdir(p.c_str());  // fails, as it should, while something is left in it
  }
}

}  // namespace

void walkNoFollow(const std::string& dir, const std::function<void(const std::string&, const struct stat&)>& visit) {
  for (const auto& name : osfs::SortedNamesNoFollow(dir)) {
    std::string p = filepath::Join({dir, name});
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    visit(p, st);
    if (S_ISDIR(st.st_mode)) walkNoFollow(p, visit);
  }
}

Result<std::vector<QEntry>> ListQuarantine(const Paths& paths) {
  std::vector<QEntry> out;
  walkNoFollow(paths.Quarantine, [&](const std::string& p, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || !p.ends_with(".vxq")) return;
    QHeader h;
    if (auto c = OpenQuarantineFile(p, h)) out.push_back(QEntry{.Container = p, .Header = std::move(h)});
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const QEntry& a, const QEntry& b) { return a.Header.QuarantinedAt > b.Header.QuarantinedAt; });
  return out;
}

Result<std::string> RestoreQuarantine(const Paths& paths, const std::string& id, const std::string& dest,
                                      QHeader& hdr) {
  auto list = ListQuarantine(paths);
  if (!list) return Fail(list.error());
  const QEntry* pick = nullptr;
  for (const auto& e : *list)
    if (e.Header.ID.starts_with(id)) {
      pick = &e;
      break;
    }
  if (!pick || id.empty()) return Fail(Sprintf("隔离区里没有这个 id：%s", id));
  auto content = OpenQuarantineFile(pick->Container, hdr);
  if (!content) return Fail(content.error());
  if (auto st = fsutil::MkdirAll(dest, 0700); !st) return Fail(st.error());
  std::string target = filepath::Join({dest, filepath::Base(hdr.OrigPath)});
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(Sprintf("目标已存在，不覆盖：%s", target));
    return Fail(fsutil::PathError("open", target, errno));
  }
  size_t off = 0;
  while (off < content->size()) {
    ssize_t n = ::write(fd, content->data() + off, content->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(target.c_str());
      return Fail(fsutil::PathError("write", target, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(target.c_str());
    return Fail(fsutil::PathError("close", target, err));
  }
  Json f = Json::object();
  f["id"] = hdr.ID;
  f["orig_path"] = hdr.OrigPath;
  f["dst"] = target;
  f["size"] = hdr.Size;
  f["sha256"] = hdr.SHA256;
  (void)Audit(paths, "quarantine-restore", std::move(f));
  return target;
}

std::string legacyOrigPath(const Paths& paths, const std::string& path) {
  auto rel = filepath::Rel(paths.Quarantine, path);
  if (!rel || rel->starts_with("..")) return "";
  size_t slash = rel->find('/');
  if (slash == std::string::npos) return "";
  std::string first = rel->substr(0, slash);
  std::string rest = rel->substr(slash + 1);
  // More than two parts: the batch folder, then at least two elements of an absolute path.
  if (std::count(rel->begin(), rel->end(), '/') < 2 || !first.starts_with("plain-copies-")) return "";
  for (std::string_view top : {"Users/", "home/", "private/", "Volumes/"})
    if (rest.starts_with(top)) return "/" + rest;
  return "";
}

Result<Migration> MigrateQuarantine(const Paths& paths, bool apply) {
  Migration out;
  std::vector<std::string> files;
  walkNoFollow(paths.Quarantine, [&](const std::string& p, const struct stat& st) {
    if (IsLegacyPlain(p, st)) files.push_back(p);
  });
  std::sort(files.begin(), files.end());
  if (!apply) {
    out.Items = std::move(files);
    return out;
  }
  for (const auto& f : files) {
    std::string dir = filepath::Dir(f);
    QHeader hdr;
    if (auto st = sealQuarantineFileAs(dir, f, legacyOrigPath(paths, f), "migrate-legacy-plaintext", "", hdr); st) {
      ++out.Sealed;
      Json j = Json::object();
      j["path"] = f;
      j["batch"] = filepath::Base(dir);
      (void)Audit(paths, "quarantine-migrated", std::move(j));
    } else {
      out.Items.push_back(Sprintf("%s（%v）", f, st.error()));
      Json j = Json::object();
      j["path"] = f;
      j["why"] = "migrate";
      j["err"] = st.error().message();
      (void)Audit(paths, "quarantine-seal-failed", std::move(j));
    }
  }
  RemoveEmptyBelow(paths.Quarantine);
  return out;
}

bool IsLeakRootPath(const std::string& path) {
  auto abs = filepath::Abs(path);
  if (!abs) return false;
  for (std::string root : leakroots::Roots()) {
    if (root.size() > 1 && root.ends_with("/")) root.pop_back();
    if (*abs == root || abs->starts_with(root + "/")) return true;
  }
  return false;
}

}  // namespace varnox::vault
