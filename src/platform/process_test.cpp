#include "platform/process.h"

#include <gtest/gtest.h>

namespace varnox::platform {
namespace {

TEST(Run, OutputsStatusStdinAndDeadline) {
  auto r = platform::Run({.argv = {"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, .stdin_data = "hello"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);

  auto big = std::string(1 << 20, 'x');
  auto r2 = platform::Run({.argv = {"/bin/cat"}, .stdin_data = big});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->out.size(), big.size());

  auto slow = platform::Run({.argv = {"/bin/sh", "-c", "sleep 30"}, .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->timed_out);
  EXPECT_NE(slow->exit_code, 0);

  auto env = platform::Run({.argv = {"/bin/sh", "-c", "echo $A"}, .env = std::vector<std::string>{"A=1"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "1\n");

  EXPECT_FALSE(platform::Run({.argv = {"/nonexistent/tool"}}));

  // A child that never reads its input must not kill us with SIGPIPE.
  for (int i = 0; i < 20; ++i) {
    auto early = platform::Run({.argv = {"/bin/true"}, .stdin_data = std::string(1 << 20, 'x')});
    ASSERT_TRUE(early);
    EXPECT_EQ(early->exit_code, 0);
  }
}

}  // namespace
}  // namespace varnox::platform
