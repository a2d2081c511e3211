#include "sandbox/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/strfmt.h"

#include "platform/sandbox_launcher.h"
#include "platform/tools.h"
#include "sandbox/env.h"

extern char** environ;

namespace varnox::sandbox {
namespace {

// The shell in front of the command tightens the file-creation mask and then becomes it.
constexpr char kUmaskScript[] = "umask 077; exec \"$@\"";

Result<platform::SandboxLaunch> Prepare(const std::vector<std::string>& argv, const SandboxOptions& opts) {
  if (argv.empty()) return Fail("sandbox: 空命令");
  auto profile = Profile(opts);
  if (!profile) return Fail(profile.error());
  platform::SandboxLaunch l;
  l.profile = std::move(*profile);
  l.argv = {platform::ToolPath(platform::Tool::Sh), "-c", kUmaskScript, "sh"};
  l.argv.insert(l.argv.end(), argv.begin(), argv.end());
  l.cwd = canonical(opts.WorkDir);
  struct stat st;
  if (stat(l.cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Sprintf("sandbox: 工作目录不可用: %s", l.cwd));
  l.env = ChildEnv(opts.Env);
  return l;
}

}  // namespace

std::vector<std::string> ChildEnv(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto scrubbed = ScrubSecretEnv(env);
  for (auto& s : platform::StandinStoreEntries(env)) scrubbed.push_back(s);
  return MergeEnv(scrubbed, extra);
}

Result<int> Run(const std::vector<std::string>& argv, const SandboxOptions& opts) {
  auto launch = Prepare(argv, opts);
  if (!launch) return Fail(launch.error());
  auto pid = platform::StartSandboxed(*launch);
  if (!pid) return Fail(pid.error());
  return platform::WaitSandboxed(*pid);
}

Result<Started> StartGroup(const std::vector<std::string>& argv, const SandboxOptions& opts) {
  auto launch = Prepare(argv, opts);
  if (!launch) return Fail(launch.error());
  launch->new_group = true;
  auto pid = platform::StartSandboxed(*launch);
  if (!pid) return Fail(pid.error());
  return Started{*pid, [] {}};
}

}  // namespace varnox::sandbox
