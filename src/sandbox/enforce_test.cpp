// The sandbox as a user meets it: `varnox sandbox run|doctor` through the sandbox-exec
// stand-in, in a network namespace the test makes, as root and as an unprivileged user.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace varnox::sandbox {
namespace {

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = pclose(p);
  return out;
}

void Enforce(const char* who) {
  if (geteuid() != 0) GTEST_SKIP() << "the test network namespace needs root";
  std::string script = std::string(VARNOX_SOURCE_DIR) + "/src/sandbox/testdata/enforce.sh";
  std::string cmd =
      "unshare -n sh " + script + " " + VARNOX_BINARY_DIR + "/bin/varnox " + VARNOX_STANDIN_DIR + " " + who + " 2>&1";
  int status = 0;
  std::string out = Shell(cmd, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

TEST(SandboxEnforce, AsRoot) { Enforce("root"); }
TEST(SandboxEnforce, AsAnotherUser) { Enforce("nobody"); }

}  // namespace
}  // namespace varnox::sandbox
