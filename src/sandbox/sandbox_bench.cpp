// Start-up of `true` under the agent's workspace profile through the sandbox-exec stand-in,
// next to bwrap doing the same masks and binds (the ratio is the "vs_bwrap" counter; the
// target is at most 1.5), and the doctor's wall time for network "gateway".
// Run as root or a user with unprivileged user namespaces; not run by CI.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "platform/process.h"
#include "platform/tools.h"
#include "sandbox/doctor.h"
#include "sandbox/profile.h"
#include "sandbox/protected.h"
#include "sandbox/run.h"

namespace varnox::sandbox {
namespace {

struct Home {
  std::string dir;
  SandboxOptions opts;
  Home() {
    char t[] = "/tmp/vxbench-XXXXXX";
    dir = mkdtemp(t);
    for (const char* d : {"h/.ssh", "h/.aws", "h/Documents", "h/.varnox", "tmp", "w"})
      std::filesystem::create_directories(dir + "/" + d);
    setenv("HOME", (dir + "/h").c_str(), 1);
    setenv("VARNOX_ROOT", (dir + "/h/.varnox").c_str(), 1);
    setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    setenv("VARNOX_STANDIN_PASTEBOARD_DIR", (dir + "/pb").c_str(), 1);
    opts.Mode = "workspace-write";
    opts.Network = "gateway";
    opts.WorkDir = dir + "/w";
  }
  ~Home() { std::filesystem::remove_all(dir); }
};

double TimeRuns(const std::vector<std::string>& argv, int n) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    auto r = platform::Run(
        {.argv = argv, .stdin_data = "", .timeout = std::chrono::seconds(20), .env = std::nullopt, .cwd = ""});
    if (!r || r->exit_code != 0) return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

std::vector<std::string> BwrapArgs(const std::string& home) {
  std::vector<std::string> a{"/usr/bin/bwrap", "--unshare-user", "--dev-bind", "/", "/"};
  for (const auto& e : denyReadWritePaths(home, {})) {
    struct stat st;
    if (stat(e.Path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      a.insert(a.end(), {"--tmpfs", e.Path, "--remount-ro", e.Path});
    else
      a.insert(a.end(), {"--ro-bind", "/dev/null", e.Path});
  }
  for (const auto& e : denyWritePaths(home, "")) {
    struct stat st;
    if (stat(e.Path.c_str(), &st) == 0) a.insert(a.end(), {"--ro-bind", e.Path, e.Path});
  }
  a.push_back("/bin/true");
  return a;
}

void BM_StartupTrue(benchmark::State& state) {
  Home h;
  auto profile = Profile(h.opts);
  if (!profile) return state.SkipWithError(profile.error().what());
  std::vector<std::string> ours{platform::ToolPath(platform::Tool::SandboxExec), "-p", *profile, "/bin/true"};
  auto bwrap = BwrapArgs(h.dir + "/h");
  double ratio = 0;
  for (auto _ : state) {
    double a = TimeRuns(ours, 20), b = TimeRuns(bwrap, 20);
    if (a < 0) return state.SkipWithError("sandbox-exec failed");
    if (b < 0) return state.SkipWithError("bwrap failed");
    ratio = a / b;
  }
  state.counters["vs_bwrap"] = ratio;
}
BENCHMARK(BM_StartupTrue)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DoctorGateway(benchmark::State& state) {
  Home h;
  for (auto _ : state) benchmark::DoNotOptimize(Doctor(h.opts));
}
BENCHMARK(BM_DoctorGateway)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnox::sandbox
