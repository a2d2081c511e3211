#include "vault/session/workspace_quarantine_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/timefmt.h"
#include "base/workpool.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/session/quarantine_container.h"

namespace varnox::vault {
namespace {

// One path element: the name must not climb out of, or reach across, its parent folder.
bool SafeElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

struct Sealer {
  const Paths& paths;
  std::string batch, reason, project;
  std::string origRoot;  // "": each file is recorded under its own path
  std::function<bool(const std::string&)> skip;
  std::vector<std::string> failures;
  int sealed = 0;

  // Walks without following links: folders are entered, regular files sealed, the rest left.
  // The tree is looked through on the pool, one top-level entry per worker; the files are
  // then sealed one after another in the walk's order (sorted names, depth first).
  void Walk(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    std::vector<std::pair<std::string, std::string>> files;  // path, rel
    if (S_ISDIR(st.st_mode)) {
      auto names = osfs::SortedNamesNoFollow(path);
      std::vector<std::vector<std::pair<std::string, std::string>>> parts(names.size());
      (void)ForEachIndex(names.size(), [&](size_t i) -> Status {
        Collect(filepath::Join({path, names[i]}), names[i], parts[i]);
        return Ok();
      });
      for (auto& part : parts)
        for (auto& f : part) files.push_back(std::move(f));
    } else {
      Collect(path, "", files);
    }
    for (const auto& [p, rel] : files) Seal(p, rel);
  }

  // The regular files below path that skip does not name, in walk order.
  void Collect(const std::string& path, const std::string& rel,
               std::vector<std::pair<std::string, std::string>>& out) const {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      for (const auto& name : osfs::SortedNamesNoFollow(path))
        Collect(filepath::Join({path, name}), rel.empty() ? name : rel + "/" + name, out);
      return;
    }
    if (!S_ISREG(st.st_mode) || (skip && skip(rel))) return;
    out.emplace_back(path, rel);
  }

  void Seal(const std::string& path, const std::string& rel) {
    std::string orig = origRoot.empty() ? path : filepath::Join({origRoot, rel});
    QHeader hdr;
    Status s;
    // The file is held in memory while it is sealed; running out of it leaves the file.
    try {
      s = sealQuarantineFileAs(batch, path, orig, reason, project, hdr);
    } catch (const std::exception& e) {
      s = Fail(Sprintf("隔离加密失败（保留原件）：%s", e.what()));
    }
    if (s) {
      ++sealed;
      return;
    }
    failures.push_back(Sprintf("%s（%v）", path, s.error()));
    Json fields = Json::object();
    fields["path"] = path;
    fields["why"] = reason;
    fields["project"] = project;
    fields["err"] = s.error().message();
    (void)Audit(paths, "quarantine-seal-failed", std::move(fields));
  }
};

std::string BatchDir(const Paths& paths, std::string_view project, std::string_view reason) {
  return filepath::Join({paths.Quarantine, Sprintf("%s-%s-%s", reason, project, StampUTCMillis(Now()))});
}

// Removes the folders under (and including) path that are empty once their children are
// done; rmdir never follows a link and leaves a folder that still holds anything.
void RemoveEmptyDirs(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  for (const auto& name : osfs::SortedNamesNoFollow(path)) RemoveEmptyDirs(filepath::Join({path, name}));
  (void)rmdir(path.c_str());
}

std::string JoinFailures(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "; ";
    out += items[i];
  }
  return out;
}

}  // namespace

Result<std::string> quarantinePlainDir(const Paths& paths, std::string_view project, std::string_view reason,
                                       std::string* batch_out) {
  if (batch_out) batch_out->clear();
  if (!SafeElement(project)) return Fail(Sprintf("vault: 项目名非法: %q", project));
  if (!SafeElement(reason)) return Fail(Sprintf("vault: 隔离原因非法: %q", reason));

  std::string workspace = paths.PlainDir(project);
  struct stat st;
  if (lstat(workspace.c_str(), &st) != 0) return std::string();
  // Whatever a link points at is not this workspace: nothing is sealed, made or removed.
  if (S_ISLNK(st.st_mode))
    return Fail(Sprintf("vault: 工作区 %s 是符号链接，拒绝隔离（请手工检查链接目标）", workspace));

  std::string batch = BatchDir(paths, project, reason);
  if (auto s = fsutil::MkdirAll(batch, 0700); !s) return Fail(s.error());

  Sealer sealer{.paths = paths,
                .batch = batch,
                .reason = std::string(reason),
                .project = std::string(project),
                .origRoot = {},
                .skip = {},
                .failures = {},
                .sealed = 0};
  sealer.Walk(workspace);
  if (!sealer.failures.empty()) {
    if (batch_out) *batch_out = batch;
    return Fail(
        Sprintf("有 %d 个文件没能加密隔离，明文仍在原处：%s", sealer.failures.size(), JoinFailures(sealer.failures)));
  }
  RemoveEmptyDirs(workspace);
  if (batch_out) *batch_out = batch;
  return batch;
}

Status quarantineTreeFiles(const Paths& paths, const std::string& dir, const std::string& origRoot,
                           std::string_view project, std::string_view reason,
                           const std::function<bool(const std::string& rel)>& skip, int* sealed,
                           std::string* batch_out) {
  *sealed = 0;
  if (batch_out) batch_out->clear();
  if (!SafeElement(project)) return Fail(Sprintf("vault: 项目名非法: %q", project));
  if (!SafeElement(reason)) return Fail(Sprintf("vault: 隔离原因非法: %q", reason));
  // Containers go into the batch folder as they are made, so it exists only once one does.
  Sealer sealer{.paths = paths,
                .batch = BatchDir(paths, project, reason),
                .reason = std::string(reason),
                .project = std::string(project),
                .origRoot = origRoot,
                .skip = skip,
                .failures = {},
                .sealed = 0};
  sealer.Walk(dir);
  *sealed = sealer.sealed;
  if (batch_out && sealer.sealed > 0) *batch_out = sealer.batch;
  if (!sealer.failures.empty())
    return Fail(
        Sprintf("有 %d 个文件没能加密隔离，明文仍在原处：%s", sealer.failures.size(), JoinFailures(sealer.failures)));
  return Ok();
}

}  // namespace varnox::vault
