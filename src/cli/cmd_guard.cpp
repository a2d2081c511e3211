// `guard roots|access|check|reclaim`: the leak roots, whether the process may read them, and
// the judgement and reclaim of given paths as plaintext copies of stored content.
#include <cstdio>

#include "base/json.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "leakroots/leakroots.h"
#include "vault/contain/copies.h"

namespace varnox::cli {
namespace {

Json AccessJson(const leakroots::Access& a) {
  Json j = Json::object();
  j["Root"] = a.Root;
  j["OK"] = a.OK;
  j["Denied"] = a.Denied;
  j["Reason"] = a.Reason;
  return j;
}

void PrintCompact(const Json& j) { Fprintf(stdout, "%s\n", WriteJson(j, {.indent = false})); }

}  // namespace

Status cmdGuard(const Words& words) {
  constexpr const char* kUsage = "usage: varnox guard roots|access|check|reclaim ...";
  if (words.empty()) return Fail(kUsage);
  const std::string& sub = words[0];
  bool json = false;
  std::vector<std::string> list;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--json")
      json = true;
    else
      list.push_back(words[i]);
  }
  if (sub != "roots" && sub != "access" && sub != "check" && sub != "reclaim") return Fail(kUsage);
  if ((sub == "check" || sub == "reclaim") && list.empty())
    return Fail(Sprintf("usage: varnox guard %s <path>... [--json]", sub));
  auto p = paths();
  if (!p) return Fail(p.error());

  if (sub == "roots") {
    auto roots = leakroots::Roots();
    if (json) {
      Json arr = Json::array();
      for (const auto& r : roots) arr.push_back(r);
      PrintCompact(arr);
    } else {
      for (const auto& r : roots) Fprintf(stdout, "%s\n", r);
    }
    return Ok();
  }
  if (sub == "access") {
    auto access = leakroots::Probe(leakroots::Roots());
    if (json) {
      Json arr = Json::array();
      for (const auto& a : access) arr.push_back(AccessJson(a));
      PrintCompact(arr);
      return Ok();
    }
    bool denied = false;
    for (const auto& a : access) {
      Fprintf(stdout, "%-7s %s（%s）\n", a.Denied ? "DENIED" : "OK", a.Root, a.Reason);
      denied = denied || a.Denied;
    }
    if (denied) Fprintf(stdout, "授权：系统设置 → 隐私与安全性 → 完全磁盘访问权限（%s）\n", kFullDiskAccessLink);
    return Ok();
  }
  if (sub == "check") {
    Json arr = Json::array();
    for (const auto& path : list) {
      auto v = vault::IsVaultCopy(*p, path);
      if (json)
        arr.push_back(vault::CopyVerdictJson(v));
      else if (v.IsCopy)
        Fprintf(stdout, "COPY     %s  <- %s/%s\n", v.Path, v.Project, v.RelPath);
      else
        Fprintf(stdout, "NOT-COPY %s（%s）\n", v.Path, v.Reason);
    }
    if (json) PrintCompact(arr);
    return Ok();
  }

  auto r = vault::ReclaimIfCopy(*p, list);
  if (!r) return Fail(r.error());
  int sealed = 0;
  std::vector<const vault::SealOutcome*> failed;
  size_t next = 0;  // outcomes come one per copy, in verdict order
  Json verdicts = Json::array();
  for (const auto& v : r->Verdicts) {
    verdicts.push_back(vault::CopyVerdictJson(v));
    if (!v.IsCopy) {
      if (!json) Fprintf(stdout, "SKIP      %s（%s）\n", v.Path, v.Reason);
      continue;
    }
    const vault::SealOutcome* o = next < r->Outcomes.size() ? &r->Outcomes[next++] : nullptr;
    if (o && o->Sealed) {
      ++sealed;
      if (!json) Fprintf(stdout, "RECLAIMED %s  <- %s/%s\n", v.Path, v.Project, v.RelPath);
    } else {
      static const vault::SealOutcome kMissing{};
      failed.push_back(o ? o : &kMissing);
      if (!json) Fprintf(stdout, "FAILED    %s  <- %s/%s（%s）\n", v.Path, v.Project, v.RelPath, o ? o->Err : "");
    }
  }
  if (json) {
    Json out = Json::object();
    out["quarantine"] = r->Batch;
    out["verdicts"] = std::move(verdicts);
    if (!failed.empty()) {
      Json un = Json::array();
      for (const auto* o : failed) {
        Json f = Json::object();
        f["Path"] = o->Path;
        f["Err"] = o->Err;
        un.push_back(std::move(f));
      }
      out["unsealed"] = std::move(un);
    }
    PrintCompact(out);
  } else {
    if (sealed > 0) Fprintf(stdout, "guard reclaim: %d 份已回收 → %s\n", sealed, r->Batch);
    if (!failed.empty()) PrintUnsealedWarning(static_cast<int>(failed.size()));
  }
  if (!failed.empty())
    return Fail(Sprintf("guard: %d 份副本没能加密隔离，明文仍在原处", static_cast<int64_t>(failed.size())));
  return Ok();
}

}  // namespace varnox::cli
