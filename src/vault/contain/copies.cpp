#include "vault/contain/copies.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "safewalk/safewalk.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/session/quarantine_container.h"
#include "vault/session/workspace_path.h"
#include "vault/store/meta.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kEmptySM3 = "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b";
constexpr int64_t kJudgeMaxBytes = int64_t(256) << 20;

void AuditSealFailed(const Paths& paths, const std::string& path, std::string_view why, const Error& err) {
  Json f = Json::object();
  f["path"] = path;
  f["why"] = std::string(why);
  f["err"] = err.message();
  (void)Audit(paths, "quarantine-seal-failed", std::move(f));
}

}  // namespace

Json CopyHitJson(const CopyHit& h) {
  Json j = Json::object();
  j["project"] = h.Project;
  j["path"] = h.Path;
  j["match"] = h.Match;
  return j;
}

Json CopyVerdictJson(const CopyVerdict& v) {
  Json j = Json::object();
  j["Path"] = v.Path;
  j["IsCopy"] = v.IsCopy;
  j["Project"] = v.Project;
  j["RelPath"] = v.RelPath;
  j["SM3"] = v.SM3;
  j["Reason"] = v.Reason;
  return j;
}

std::string copyBatchDir(const Paths& paths, const std::string& stamp) {
  return filepath::Join({paths.Quarantine, "plain-copies-" + stamp});
}

ContentIndex contentSums(const Paths& paths) {
  ContentIndex index;
  for (const auto& name : osfs::SortedNames(paths.Vault)) {
    if (name.starts_with(".") || !osfs::IsRealDir(filepath::Join({paths.Vault, name}))) continue;
    auto meta = loadMeta(paths, name);
    if (!meta) continue;
    for (const auto& [rel, sum] : meta->ContentHash)
      if (!sum.empty() && sum != kEmptySM3) index.try_emplace(sum, sumRef{name, rel});
  }
  return index;
}

bool inHomeRoot(const Paths& paths, const std::string& path) {
  auto abs = filepath::Abs(path);
  if (!abs) return false;
  std::string parent = osfs::ResolveExisting(filepath::Dir(*abs));
  std::string real = filepath::Join({parent, filepath::Base(*abs)});
  for (const auto& root : {paths.Root, paths.Plain}) {
    auto rabs = filepath::Abs(root);
    if (!rabs) continue;
    std::string r = osfs::ResolveExisting(*rabs);
    if (pathUnder(r, real) || pathUnder(*rabs, *abs)) return true;
  }
  return false;
}

CopyVerdict IsVaultCopy(const Paths& paths, const std::string& path) {
  CopyVerdict v{.Path = path};
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    v.Reason = "读不到：" + fsutil::PathError("stat", path, errno).message();
    return v;
  }
  if (S_ISDIR(st.st_mode)) {
    v.Reason = "是目录，不判";
    return v;
  }
  if (!S_ISREG(st.st_mode)) {
    v.Reason = "读不了：" + safewalk::ErrNotRegular.message();
    return v;
  }
  if (st.st_size > kJudgeMaxBytes) {
    v.Reason = "超过 256MB，不判";
    return v;
  }
  // Read without blocking and within the scan's time-out: a FIFO, a device or a placeholder
  // whose read never ends must not hang the judgement.
  auto content = safewalk::ReadFile(path, safewalk::kDefaultReadTimeout, kJudgeMaxBytes);
  if (!content) {
    bool openFailed = !Is(content.error(), safewalk::ErrNotRegular) && !Is(content.error(), safewalk::ErrReadTimeout) &&
                      !Is(content.error(), safewalk::ErrTooLarge) && content.error().message().starts_with("open ");
    v.Reason = (openFailed ? "读不到：" : "读不了：") + content.error().message();
    return v;
  }
  v.SM3 = HexEncode(crypto::SM3(*content));
  crypto::Zero(*content);
  auto index = contentSums(paths);
  auto it = index.find(v.SM3);
  if (it == index.end()) {
    v.Reason = "内容哈希不在库内（不是明文副本）";
    return v;
  }
  v.IsCopy = true;
  v.Project = it->second.project;
  v.RelPath = it->second.path;
  return v;
}

Result<CopyReclaim> ReclaimIfCopy(const Paths& paths, const std::vector<std::string>& list) {
  CopyReclaim out;
  std::vector<CopyHit> hits;
  for (const auto& p : list) {
    CopyVerdict v;
    if (inHomeRoot(paths, p)) {
      v = CopyVerdict{.Path = p, .Reason = "库内/会话工作区，不回收"};
    } else {
      v = IsVaultCopy(paths, p);
      if (v.IsCopy) hits.push_back(CopyHit{.Project = v.Project, .Path = p, .Match = "content-hash"});
    }
    out.Verdicts.push_back(std::move(v));
  }
  if (hits.empty()) return out;
  auto sealed = QuarantineCopyHits(paths, hits);
  if (!sealed) return Fail(sealed.error());
  out.Batch = sealed->Batch;
  out.Outcomes = std::move(sealed->Outcomes);
  return out;
}

CopySearch FindCopiesStats(const Paths& paths, const std::vector<std::string>& roots) {
  CopySearch out;
  // With no root folder there is nothing to walk and nothing to find: the index of every
  // stored content (one entry per file of every project) is not worth building.
  if (std::none_of(roots.begin(), roots.end(), [](const std::string& r) { return osfs::IsRealDir(r); })) return out;
  auto index = contentSums(paths);
  if (index.empty()) return out;
  std::vector<leakscan::Target> targets;
  targets.reserve(index.size());
  for (const auto& [sum, ref] : index)
    targets.push_back(
        leakscan::Target{.Name = filepath::Base(ref.path), .Sum = sum, .Project = ref.project, .RelPath = ref.path});
  auto r = leakscan::Scan(targets, roots, 0, 0, 0, 0, false, {paths.Root, paths.Plain});
  for (const auto& h : r.Hits) out.Copies.push_back(CopyHit{.Project = h.Project, .Path = h.Path, .Match = h.Match});
  std::sort(out.Copies.begin(), out.Copies.end(), [](const CopyHit& a, const CopyHit& b) { return a.Path < b.Path; });
  out.Hits = std::move(r.Hits);
  out.FilesVisited = r.FilesVisited;
  out.DeepWalks = r.DeepWalks;
  out.Queued = r.Queued;
  out.Truncated = r.Truncated;
  return out;
}

Result<CopySeal> QuarantineCopyHits(const Paths& paths, const std::vector<CopyHit>& hits) {
  CopySeal out;
  if (hits.empty()) return out;
  std::string batch = copyBatchDir(paths, StampUTC(Now()));
  if (auto st = fsutil::MkdirAll(batch, 0700); !st) return Fail(st.error());
  out.Batch = batch;
  for (const auto& h : hits) {
    SealOutcome o{.Path = h.Path};
    QHeader hdr;
    // The home root and the workspaces are never swept, whatever a caller found there.
    Status st = inHomeRoot(paths, h.Path)
                    ? Status(Fail("库内/会话工作区，不回收"))
                    : sealQuarantineFileAs(batch, h.Path, h.Path, "plain-copy-sweep", h.Project, hdr);
    if (st) {
      o.Sealed = true;
      ++out.Sealed;
    } else {
      o.Err = st.error().message();
      AuditSealFailed(paths, h.Path, "plain-copy-sweep", st.error());
    }
    out.Outcomes.push_back(std::move(o));
  }
  Json f = Json::object();
  f["count"] = out.Sealed;
  f["hits"] = static_cast<int64_t>(hits.size());
  f["quarantine"] = batch;
  f["sealed"] = true;
  (void)Audit(paths, "plain-copy-sweep", std::move(f));
  return out;
}

Result<PathReclaim> ReclaimCopyPaths(const Paths& paths, const std::vector<std::string>& list,
                                     const std::string& project) {
  PathReclaim out;
  if (list.empty()) return out;
  if (!filepath::Abs(paths.Root)) return Fail(Error("vault: 无法确定库根的绝对路径"));
  out.Batch = copyBatchDir(paths, StampUTCMillis(Now()));
  bool made = false;
  for (const auto& raw : list) {
    std::string entry(TrimSpace(raw));
    if (entry.empty()) continue;
    auto abs = filepath::Abs(entry);
    if (!abs) {
      out.Skipped.push_back(entry);
      continue;
    }
    struct stat st;
    if (inHomeRoot(paths, *abs) || ::lstat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      out.Skipped.push_back(*abs);
      continue;
    }
    if (!made) {
      if (auto s = fsutil::MkdirAll(out.Batch, 0700); !s) {
        out.Batch.clear();
        return Fail(s.error());
      }
      made = true;
    }
    QHeader hdr;
    if (auto s = sealQuarantineFileAs(out.Batch, *abs, *abs, "plain-copy-reclaim", project, hdr); s) {
      out.Sealed.push_back(*abs);
    } else {
      out.Skipped.push_back(Sprintf("%s（%v）", *abs, s.error()));
      AuditSealFailed(paths, *abs, "plain-copy-reclaim", s.error());
    }
  }
  if (!out.Sealed.empty()) {
    Json f = Json::object();
    f["count"] = static_cast<int64_t>(out.Sealed.size());
    f["quarantine"] = out.Batch;
    f["project"] = project;
    f["sealed"] = true;
    (void)Audit(paths, "plain-copy-reclaim", std::move(f));
  }
  return out;
}

}  // namespace varnox::vault
