#include "vault/work/work.h"

#include <utility>
#include <vector>

#include "grant/grant.h"
#include "leakroots/leakroots.h"

namespace varnox::vault {

const Error ErrNoWorkCode("work start: no grant code");
const Error ErrWorkCodeRefused("work start: grant code refused");

Status RequireWorkCode(const std::optional<std::string>& code) {
  if (!code && !grant::AllowNoCode()) return Fail(ErrNoWorkCode);
  return Ok();
}

Status SpendWorkCode(const Paths& paths, std::string_view project, const std::optional<std::string>& code) {
  if (!code) return RequireWorkCode(code);
  auto st = grant::Consume(paths.Control, std::string(project), std::string(grant::kPurposeWorkStart), *code);
  if (!st) return Fail(Error(st.error().message(), std::vector<Error>{st.error(), ErrWorkCodeRefused}));
  return Ok();
}

Result<Session> OpenWork(const Paths& paths, const OpenWorkRequest& req) {
  if (auto st = RequireWorkCode(req.Code); !st) return Fail(st.error());
  if (auto st = checkOp(paths, req.Project, OpWorkStart); !st) return Fail(st.error());
  if (auto st = SpendWorkCode(paths, req.Project, req.Code); !st) return Fail(st.error());
  return WorkStart(paths, req.Project, req.TTL < 1 ? kDefaultSessionTTL : req.TTL, req.AllowSensitive, req.Options);
}

Result<MountSweep> SweepAfterSettle(const Paths& paths, std::string_view project) {
  return SweepMounts(paths, std::string(project));
}

Result<CloseWorkResult> CloseWork(const Paths& paths, std::string_view project, const CloseWorkOptions& opts) {
  auto summary = SettleOpts(paths, project, opts.Settle);
  if (!summary) return Fail(summary.error());
  CloseWorkResult res;
  res.Summary = std::move(*summary);
  res.Mounts = SweepAfterSettle(paths, project);
  if (opts.CopySweep) {
    CopySweepReport copies;
    copies.Found = FindCopiesStats(paths, leakroots::Roots());
    if (!copies.Found.Copies.empty()) copies.Sealed = QuarantineCopyHits(paths, copies.Found.Copies);
    res.Copies = std::move(copies);
  }
  res.Signed = SignVaultHash(paths, project, res.Summary.value("vault_hash", std::string()));
  return res;
}

}  // namespace varnox::vault
