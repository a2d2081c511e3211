// Agent runs: one command run as a coding agent on a work session of one project, inside the
// sandbox generated for the workspace, with model traffic forced to the loopback gateway
// through a token scoped to the project (never the machine token), settled and recorded
// afterwards. The `agent` command is the caller.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/warnings.h"
#include "sandbox/doctor.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct AgentRunOptions {
  std::string Project;
  int64_t TTL = 0;
  bool AllowSecret = false;
  std::vector<std::string> Modules;
  std::string Mode;
  std::string Network;
  int GatewayPort = 0;
  bool NoSettle = false;
  bool NetworkAccepted = false;
  bool MITM = false;
  int ProxyPort = 0;
  std::string AgentID;
  std::string AgentModel;
  std::vector<std::string> Argv;
  // The caller's grant check: a session may be opened (a code was consumed, or codes are
  // waived). Without it a session that is not live when the run looks is not opened.
  bool MayOpenSession = true;
  // Shown each warning of the run's work start and settle as it comes.
  WarningSink OnWarning;
};

struct AgentResult {
  int ExitCode = 0;
  bool Settled = false;
  Json Summary;
  std::vector<sandbox::DoctorResult> Doctor;
};

// The refusal of a run that finds no live session and may not open one.
inline constexpr const char* kAgentNoCodeText =
    "agent: 无活跃会话，需要 --code（App：grant --purpose work-start）；（仅自动化测试可豁免）";

// A session marker that reads, parses, is not half-written and has not expired.
bool liveSession(const Paths& paths, std::string_view project);

// The result is set from the self-test on, also together with an error. start_failure gets
// the reason when the command could not be started.
Status RunAgent(const Paths& paths, AgentRunOptions opts, std::optional<AgentResult>& result,
                std::string* start_failure = nullptr);

Status checkAgentNetworkFit(std::string_view agentID, std::string_view network);
std::vector<std::string> maskAgentArgv(const std::vector<std::string>& argv);
std::string formatSettleNote(const Json& summary);
void writeAgentSessionJSONL(const Paths& paths, const Json& record);

}  // namespace varnox::vault
