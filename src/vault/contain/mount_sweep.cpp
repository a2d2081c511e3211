#include "vault/contain/mount_sweep.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "leakroots/leakroots.h"
#include "leakscan/leakscan.h"
#include "safewalk/safewalk.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/lifecycle/export_records.h"
#include "vault/session/quarantine_container.h"
#include "vault/store/meta.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kMarker = ".varnox-mount.json";
constexpr int64_t kMarkerMaxBytes = 64 << 10;

// Pre-order walk of the folders of root down to the mount search depth, hidden folders (the
// root too) skipped with their subtrees, links never followed.
void MarkerFolders(const std::string& root, const std::string& dir,
                   const std::function<void(const std::string& folder)>& found) {
  if (sweepDepth(root, dir) > kMountSearchDepth || filepath::Base(dir).starts_with(".")) return;
  auto names = osfs::SortedNamesNoFollow(dir);
  if (std::find(names.begin(), names.end(), kMarker) != names.end()) found(dir);
  for (const auto& n : names) {
    std::string p = filepath::Join({dir, n});
    if (osfs::IsRealDir(p)) MarkerFolders(root, p, found);
  }
}

void AddOnce(std::vector<std::string>& list, std::set<std::string>& seen, const std::string& p) {
  if (!p.empty() && seen.insert(p).second) list.push_back(p);
}

bool MarkerNames(const std::string& folder, const std::string& project) {
  auto text = safewalk::ReadFile(filepath::Join({folder, kMarker}), safewalk::kDefaultReadTimeout, kMarkerMaxBytes);
  if (!text) return false;
  auto j = ParseJson(*text);
  if (!j || !j->is_object()) return false;
  auto it = j->find("project_id");
  return it != j->end() && it->is_string() && it->get<std::string>() == project;
}

}  // namespace

int sweepDepth(const std::string& root, const std::string& path) { return leakscan::absDepth(root, path); }

std::vector<std::string> MountPoints(const Paths& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& root : leakroots::Roots())
    MarkerFolders(root, root, [&](const std::string& f) { AddOnce(out, seen, f); });
  for (const auto& r : LoadExportRecords(paths)) AddOnce(out, seen, r.Dest);
  return out;
}

Result<MountSweep> SweepMounts(const Paths& paths, const std::string& project) {
  MountSweep out;
  std::vector<std::string> folders;
  std::set<std::string> seen;
  std::set<std::string> exported;
  for (const auto& r : LoadExportRecords(paths))
    if (r.Project == project && !r.Dest.empty()) {
      AddOnce(folders, seen, r.Dest);
      exported.insert(r.Dest);
    }
  for (const auto& root : leakroots::Roots())
    MarkerFolders(root, root, [&](const std::string& f) {
      if (MarkerNames(f, project)) {
        AddOnce(folders, seen, f);
        exported.insert(f);
      }
    });

  // Copies by content anywhere in the folder (the walk skips hidden files), then each stored
  // path at its exported place, so that an exported .env or .github/… is found as well.
  if (folders.empty()) return out;
  auto index = contentSums(paths);
  auto meta = loadMeta(paths, project);
  std::vector<std::pair<std::string, CopyHit>> hits;  // folder, hit
  std::set<std::string> hitPaths;
  for (const auto& folder : folders) {
    for (const auto& h : FindCopiesStats(paths, {folder}).Copies)
      if (h.Project == project && hitPaths.insert(filepath::Clean(h.Path)).second) hits.push_back({folder, h});
    if (!meta || !exported.contains(folder)) continue;
    for (const auto& [rel, sum] : meta->ContentHash) {
      auto it = index.find(sum);
      if (it == index.end() || it->second.project != project) continue;
      std::string p = filepath::Join({folder, rel});
      if (hitPaths.contains(filepath::Clean(p))) continue;
      auto f = osfs::ReadNoFollowAt(folder, rel, leakscan::kMaxHashBytes);
      if (!f) continue;
      bool same = HexEncode(crypto::SM3(f->content)) == sum;
      crypto::Zero(f->content);
      if (same && hitPaths.insert(filepath::Clean(p)).second)
        hits.push_back({folder, CopyHit{.Project = project, .Path = p, .Match = rel}});
    }
  }
  if (hits.empty()) return out;

  out.Batch = copyBatchDir(paths, StampUTC(Now()));
  if (auto st = fsutil::MkdirAll(out.Batch, 0700); !st) {
    out.Batch.clear();
    return Fail(st.error());
  }
  std::set<std::string> failedFolders;
  for (const auto& [folder, h] : hits) {
    QHeader hdr;
    if (auto st = sealQuarantineFileAs(out.Batch, h.Path, h.Path, "mount-sweep", project, hdr); st) {
      out.Moved.push_back(h);
    } else {
      ++out.Failed;
      failedFolders.insert(folder);
      Json f = Json::object();
      f["path"] = h.Path;
      f["why"] = "mount-sweep";
      f["err"] = st.error().message();
      (void)Audit(paths, "quarantine-seal-failed", std::move(f));
    }
  }
  // A record goes only when its folder is there to be looked at (an unplugged volume keeps
  // its record) and nothing of it was left unsealed.
  for (const auto& folder : folders)
    if (osfs::IsRealDir(folder) && !failedFolders.contains(folder)) RemoveExportRecord(paths, folder);
  Json f = Json::object();
  f["project"] = project;
  f["count"] = static_cast<int64_t>(out.Moved.size());
  f["quarantine"] = out.Batch;
  (void)Audit(paths, "mount-sweep", std::move(f));
  return out;
}

}  // namespace varnox::vault
