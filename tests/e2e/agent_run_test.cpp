// Agent runs through the built varnox in a network namespace of the test's own (see
// testdata/agent_run.sh): the main road with its records, the networks, the grant check,
// a command that cannot be found and a failed self-test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

TEST(AgentRun, InOwnNetworkNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "the test network namespace needs root";
  std::string cmd = std::string("unshare -n sh ") + VARNOX_SOURCE_DIR + "/tests/e2e/testdata/agent_run.sh " +
                    VARNOX_BINARY_DIR + "/bin/varnox 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int st = pclose(p);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
  EXPECT_NE(out.find("agent runs OK"), std::string::npos) << out;
}

}  // namespace
