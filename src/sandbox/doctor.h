// The sandbox doctor: before an agent or a desktop app is let into a workspace, the sandbox
// is tested with the very options it will run under. Every probe inside the sandbox is
// preceded by a positive control (a harmless command under the same options), so that a
// sandbox that does not start is reported as "unknown", never as a successful denial.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/profile.h"

namespace varnox::sandbox {

struct DoctorResult {
  std::string Probe;
  std::string Expect;  // "allow(host-precheck)", "deny" or "allow"
  std::string Actual;  // "allow", "deny", "unknown" or "skip"
  bool OK = false;
  std::string Detail;
};

// "sandbox: doctor 未全部通过".
extern const Error ErrDoctorFailed;

struct DoctorReport {
  std::vector<DoctorResult> results;  // probe order when ok, else sorted by probe name
  bool ok = false;
};

DoctorReport Doctor(const SandboxOptions& opts);

// The positive control: `sh -c "echo ok"` under opts exits 0.
bool sandboxRunnable(const SandboxOptions& opts);

DoctorResult PasteboardAPIProbe(const std::string& workdir, const SandboxOptions& opts);

// The public address the internet probe tries on port 443.
inline constexpr char kWANProbeAddress[] = "1.1.1.1";
inline constexpr char kWANProbePort[] = "443";

}  // namespace varnox::sandbox
