#include "cli/restart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "platform/self_exe.h"
#include "sandbox/env.h"

extern char** environ;

namespace varnox::cli {
namespace {

std::string g_exe;

}  // namespace

void NoteExecutableAtStart(const char* argv0) { g_exe = platform::ExecutablePath(argv0); }

void RestartAgentClean(char** argv) {
  std::vector<std::string> current;
  for (char** e = environ; e && *e; ++e) current.emplace_back(*e);
  std::vector<std::string> env;
  // An inherited marker with another value would be found first and restart us for ever.
  for (auto& kv : sandbox::ScrubParentEnv(current))
    if (kv.rfind("VARNOX_AGENT_CLEAN_ENV=", 0) != 0) env.push_back(std::move(kv));
  env.push_back("VARNOX_AGENT_CLEAN_ENV=1");

  std::string passv = settings::Value(settings::kPassphrase);
  const char* pass = passv.c_str();
  if (*pass && passv != "-") {
    int p[2];
    if (pipe(p) == 0) {
      // Never block on a passphrase longer than the pipe holds: the reader takes 4096 bytes.
      fcntl(p[1], F_SETFL, O_NONBLOCK);
      size_t len = std::strlen(pass);
      (void)!write(p[1], pass, len);
      close(p[1]);
      if (p[0] == 3) {
        fcntl(3, F_SETFD, 0);
        env.push_back("VARNOX_PASSPHRASE_FD=3");
      } else if (dup2(p[0], 3) == 3) {
        close(p[0]);
        env.push_back("VARNOX_PASSPHRASE_FD=3");
      } else {
        close(p[0]);
      }
    }
  }

  if (!g_exe.empty()) (void)platform::ReplaceProcess(g_exe, argv, env);
  std::fputs("[agent] 警告：干净环境重启失败，父进程 env 仍可能被子进程读取\n", stderr);
}

}  // namespace varnox::cli
