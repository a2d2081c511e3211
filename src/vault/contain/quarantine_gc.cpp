#include "vault/contain/quarantine_gc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "crypto/crypto.h"
#include "vault/contain/copies.h"
#include "vault/contain/quarantine_ops.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/session/quarantine_container.h"
#include "vault/store/meta.h"

namespace varnox::vault {
namespace {

constexpr int64_t kGCMaxBytes = int64_t(64) << 20;

TimePoint MTime(const struct stat& st) {
  return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// Workspace quarantines hold a session's unsettled edits: a same-named stored file says
// nothing about which is newer.
bool WorkspaceReason(const std::string& reason) {
  return reason == "work-start-stale" || reason == "orphan-plain" || reason.starts_with("ttl-");
}

}  // namespace

std::optional<TimePoint> quarantineBatchTime(const std::string& dir) {
  std::string base = filepath::Base(dir);
  constexpr std::string_view kPrefix = "plain-copies-";
  if (base.size() <= 12 || !base.starts_with(kPrefix)) return std::nullopt;
  std::string rest = base.substr(kPrefix.size());
  if (size_t dot = rest.find('.'); dot != std::string::npos) rest.resize(dot);
  return ParseStampUTC(rest);
}

Result<std::vector<GCEntry>> QuarantineGCPlan(const Paths& paths, double minAgeDays) {
  return QuarantineGCPlanAt(paths, minAgeDays, Now());
}

Result<std::vector<GCEntry>> QuarantineGCPlanAt(const Paths& paths, double minAgeDays, TimePoint now) {
  auto index = contentSums(paths);
  std::set<std::string> names;
  std::vector<TimePoint> projectTimes;
  for (const auto& name : osfs::SortedNames(paths.Vault)) {
    if (name.starts_with(".")) continue;
    if (auto meta = loadMeta(paths, name))
      for (const auto& [rel, _] : meta->ContentHash) names.insert(filepath::Base(rel));
    struct stat st;
    if (::stat(paths.metaPath(name).c_str(), &st) == 0) projectTimes.push_back(MTime(st));
  }

  std::vector<GCEntry> out;
  walkNoFollow(paths.Quarantine, [&](const std::string& p, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return;
    GCEntry e{.Path = p, .Batch = filepath::Base(filepath::Dir(p))};
    TimePoint mtime = MTime(st);
    TimePoint ref = mtime;
    if (auto bt = quarantineBatchTime(filepath::Dir(p)); bt && *bt < mtime) ref = *bt;
    e.AgeDays = std::chrono::duration<double, std::ratio<3600>>(now - ref).count() / 24.0;
    auto decide = [&](std::string verdict, std::string reason, bool eligible) {
      e.Verdict = std::move(verdict);
      e.Reason = std::move(reason);
      e.Eligible = eligible;
      out.push_back(e);
    };
    if (e.AgeDays < minAgeDays) return decide("keep-young", "未满保留期", false);
    if (st.st_size > kGCMaxBytes) return decide("keep-large", "超过 64MB，不做判定", false);
    std::string content, name = filepath::Base(p), qreason;
    if (p.ends_with(".vxq")) {
      QHeader h;
      auto c = OpenQuarantineFile(p, h);
      if (!c) return decide("keep-nohash", "容器解不开（钥匙串锁着/被篡改）：" + c.error().message(), false);
      content = std::move(*c);
      e.OrigPath = h.OrigPath;
      name = filepath::Base(h.OrigPath);
      qreason = h.Reason;
    } else {
      auto c = osfs::ReadNoFollowAt(filepath::Dir(p), filepath::Base(p), kGCMaxBytes);
      if (!c) return decide("keep-nohash", "读不了：" + c.error().message(), false);
      content = std::move(c->content);
    }
    e.SM3 = HexEncode(crypto::SM3(content));
    crypto::Zero(content);
    if (auto it = index.find(e.SM3); it != index.end())
      return decide("duplicate", "库内已有同内容对象：" + it->second.project + "/" + it->second.path, true);
    if (WorkspaceReason(qreason)) return decide("keep-unknown", "会话工作区的未收工改动，不按同名判定", false);
    if (names.contains(name)) {
      bool later = std::any_of(projectTimes.begin(), projectTimes.end(), [&](TimePoint t) { return t > mtime; });
      if (later) return decide("behind", "库内同名文件内容已不同，且库在这次泄露之后更新过", true);
      return decide("keep-unknown", "库内有同名文件但库未在泄露后更新，无法判定谁新", false);
    }
    decide("keep-unknown", "库内没有同名文件，无法判定", false);
  });
  std::sort(out.begin(), out.end(), [](const GCEntry& a, const GCEntry& b) { return a.Path < b.Path; });
  return out;
}

Result<int> QuarantineGCApply(const Paths& paths, const std::vector<GCEntry>& plan) {
  int deleted = 0;
  for (const auto& e : plan) {
    if (!e.Eligible) continue;
    if (::unlink(e.Path.c_str()) != 0) return Fail(fsutil::PathError("remove", e.Path, errno));
    ++deleted;
    Json f = Json::object();
    f["path"] = e.Path;
    f["verdict"] = e.Verdict;
    f["sm3"] = e.SM3;
    f["age_days"] = e.AgeDays;
    (void)Audit(paths, "quarantine-gc", std::move(f));
  }
  for (const auto& name : osfs::SortedNamesNoFollow(paths.Quarantine)) {
    std::string p = filepath::Join({paths.Quarantine, name});
    if (osfs::IsRealDir(p)) (void)::rmdir(p.c_str());
  }
  return deleted;
}

}  // namespace varnox::vault
