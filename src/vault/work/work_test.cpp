#include "vault/work/work.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/testing/fake_clock.h"
#include "grant/grant.h"
#include "vault/session/session_home_test_util.h"

namespace varnox::vault {
namespace {

class WorkTest : public testing::SessionHome {
 protected:
  void SetUp() override {
    SessionHome::SetUp();
    unsetenv("VARNOX_ALLOW_NO_CODE");
    setenv("VARNOX_TEST_ISSUER", "1", 1);  // the test issues its own codes in place of the app
    LockTree({{"a.c", "int a;\n"}});
  }
  void TearDown() override {
    unsetenv("VARNOX_TEST_ISSUER");
    SessionHome::TearDown();
  }
  std::string Code() {
    auto issued = grant::Issue(paths_.Control, "p", std::string(grant::kPurposeWorkStart));
    EXPECT_TRUE(issued) << issued.error().message();
    return issued ? issued->code : std::string();
  }
  OpenWorkRequest Req(std::optional<std::string> code) { return {.Project = "p", .Code = std::move(code)}; }
};

TEST_F(WorkTest, OpenWorkKeepsTheGrantRule) {
  auto none = OpenWork(paths_, Req(std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoWorkCode));
  EXPECT_EQ(StateOf(paths_, "p"), StateNone);

  auto wrong = OpenWork(paths_, Req("000000"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWorkCodeRefused));
  auto direct = grant::Consume(paths_.Control, "p", std::string(grant::kPurposeWorkStart), "000000");
  ASSERT_FALSE(direct);
  EXPECT_EQ(wrong.error().message(), direct.error().message());  // the grant's own words
  EXPECT_EQ(StateOf(paths_, "p"), StateNone);

  auto s = OpenWork(paths_, Req(Code()));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(StateOf(paths_, "p"), StateActive);
}

// A start the session state refuses does not spend the one-time code.
TEST_F(WorkTest, RefusedStartKeepsTheCode) {
  ASSERT_TRUE(OpenWork(paths_, Req(Code())));
  std::string second = Code();
  auto again = OpenWork(paths_, Req(second));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrOpDenied));
  EXPECT_TRUE(grant::Consume(paths_.Control, "p", std::string(grant::kPurposeWorkStart), second));
}

// The session's TTL runs on the clock work start and the state check are handed.
TEST_F(WorkTest, SessionExpiresByTheClockItIsHanded) {
  testutil::FakeClock clock(Now() - std::chrono::hours(24));
  auto s = OpenWork(paths_, {.Project = "p", .TTL = 60, .Options = {.SessionClock = &clock}, .Code = Code()});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ExpiresAt - s->StartedAt, std::chrono::seconds(60));
  EXPECT_EQ(StateOf(paths_, "p", clock), StateActive);
  EXPECT_EQ(StateOf(paths_, "p"), StateExpired);  // a day later by the system's clock
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(StateOf(paths_, "p", clock), StateActive);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(StateOf(paths_, "p", clock), StateExpired);
}

TEST_F(WorkTest, CloseWorkSettlesThenSweeps) {
  ASSERT_TRUE(OpenWork(paths_, Req(Code())));
  PutWS("b.c", "int b;\n");
  Quiet();
  auto r = CloseWork(paths_, "p", {.Settle = {.Confirmed = true, .Force = true}, .CopySweep = false});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Summary.value("added", Json::array()).size(), 1u);
  EXPECT_TRUE(r->Mounts);
  EXPECT_FALSE(r->Copies);
  EXPECT_FALSE(r->Signed);  // no seal key in this home
  EXPECT_EQ(StateOf(paths_, "p"), StateNone);
}

}  // namespace
}  // namespace varnox::vault
