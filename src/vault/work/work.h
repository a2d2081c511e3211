// The work-session use cases every caller runs alike (the `work start` / `settle` commands,
// agent runs, the project API): the grant rule in front of work start, and settle followed by
// the sweeps and the signature. The callers parse their own input and print or answer; the
// sequence and its rules live here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "vault/contain/copies.h"
#include "vault/contain/mount_sweep.h"
#include "vault/home/paths.h"
#include "vault/session/session.h"
#include "vault/session/settle.h"
#include "vault/session/work_start.h"

namespace varnox::vault {

// "work start: no grant code": no code was given and the automation exemption does not hold.
// Each caller says so in its own words.
extern const Error ErrNoWorkCode;
// Wrapped (beside the grant's own error, with the same text) when the one-time code was
// refused.
extern const Error ErrWorkCodeRefused;

// The grant rule without touching the grants: a session opens with a code, or without one
// only under the automation exemption (grant::AllowNoCode). Fails with ErrNoWorkCode.
Status RequireWorkCode(const std::optional<std::string>& code);

// The grant rule: spends the code for the project's work start when one is given (a refusal
// wraps ErrWorkCodeRefused), else RequireWorkCode.
Status SpendWorkCode(const Paths& paths, std::string_view project, const std::optional<std::string>& code);

struct OpenWorkRequest {
  std::string Project;
  int64_t TTL = kDefaultSessionTTL;  // below 1: the default
  bool AllowSensitive = false;
  WorkStartOptions Options;
  std::optional<std::string> Code;  // the one-time work-start code, when given
};

// Opens a work session: the grant rule, the session state's consent (checked before the code
// is spent, so a refused start keeps the code; wraps ErrOpDenied), the code, then WorkStart.
Result<Session> OpenWork(const Paths& paths, const OpenWorkRequest& req);

struct CloseWorkOptions {
  SettleOptions Settle;
  // Seal plaintext copies of stored files found under the leak roots (`settle --no-sweep`
  // turns it off). The project's mount points are always swept.
  bool CopySweep = true;
};

// What the plaintext-copy sweep after a settle found and sealed.
struct CopySweepReport {
  CopySearch Found;
  Result<CopySeal> Sealed = CopySeal{};  // not run (an empty seal) when nothing was found
};

struct CloseWorkResult {
  Json Summary;  // SettleOpts' result map
  Result<MountSweep> Mounts = MountSweep{};
  std::optional<CopySweepReport> Copies;  // absent when the copy sweep was off
  bool Signed = false;                    // a vault.sig was written for the new hash
};

// Settles, then sweeps the project's mount points and (unless off) the plaintext copies, then
// signs the new vault hash when the seal key and a pass are at hand. Only the settle can fail
// it; the sweeps report their own failures in the result.
Result<CloseWorkResult> CloseWork(const Paths& paths, std::string_view project, const CloseWorkOptions& opts);

// The sweeps alone, for callers that settled already (an agent run).
Result<MountSweep> SweepAfterSettle(const Paths& paths, std::string_view project);

}  // namespace varnox::vault
