#include "vault/keys/passphrase_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vault/keys/keys_testing.h"

namespace varnox::vault {
namespace {

class PassphraseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPassphraseStateForTest();
    unsetenv("VARNOX_PASSPHRASE");
    unsetenv("VARNOX_PASSPHRASE_FD");
  }
  // A descriptor above 2 that delivers data and then end of file.
  int PipeWith(const std::string& data) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    EXPECT_EQ(write(p[1], data.data(), data.size()), ssize_t(data.size()));
    close(p[1]);
    int fd = fcntl(p[0], F_DUPFD, 10);
    close(p[0]);
    return fd;
  }
};

TEST_F(PassphraseTest, DescriptorSourceIsTrimmedAndKeptForLaterReads) {
  int fd = PipeWith("s3cret pass\r\n\r\n");
  setenv("VARNOX_PASSPHRASE_FD", std::to_string(fd).c_str(), 1);
  setenv("VARNOX_PASSPHRASE", "env-value", 1);
  EXPECT_EQ(Passphrase(), "s3cret pass");
  EXPECT_EQ(getenv("VARNOX_PASSPHRASE_FD"), nullptr);
  // A second reader in the same process must still get it.
  EXPECT_EQ(Passphrase(), "s3cret pass");
}

TEST_F(PassphraseTest, FallThroughCases) {
  struct Case {
    std::string fd_value;  // "" = not set; "pipe:<data>" = a pipe holding data
    const char* env;
    std::string want;
  } cases[] = {
      {"2", "from-env", "from-env"},
      {"x1", "from-env", "from-env"},
      {"pipe:\n", "from-env", "from-env"},
      {"", "  blanks kept  ", "  blanks kept  "},
      {"", nullptr, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.fd_value.rfind("pipe:", 0) == 0) {
      setenv("VARNOX_PASSPHRASE_FD", std::to_string(PipeWith(c.fd_value.substr(5))).c_str(), 1);
    } else if (!c.fd_value.empty()) {
      setenv("VARNOX_PASSPHRASE_FD", c.fd_value.c_str(), 1);
    }
    if (c.env) setenv("VARNOX_PASSPHRASE", c.env, 1);
    EXPECT_EQ(Passphrase(), c.want) << c.fd_value;
    EXPECT_EQ(getenv("VARNOX_PASSPHRASE_FD"), nullptr);
  }
}

TEST_F(PassphraseTest, StandardInputReadOnceAndCut) {
  int saved = dup(0);
  int fd = PipeWith(std::string(5000, 'a'));
  dup2(fd, 0);
  close(fd);
  setenv("VARNOX_PASSPHRASE", "-", 1);
  EXPECT_EQ(Passphrase(), std::string(4096, 'a'));
  EXPECT_EQ(getenv("VARNOX_PASSPHRASE"), nullptr);
  EXPECT_EQ(Passphrase(), std::string(4096, 'a'));
  dup2(saved, 0);
  close(saved);
}

TEST_F(PassphraseTest, LockOutAfterSixFailuresAndAgeing) {
  auto t0 = std::chrono::steady_clock::now();
  std::string key = hostKey("passwd");
  EXPECT_NE(key.find("|passwd"), std::string::npos);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(checkPassLocked(key, t0));
    EXPECT_FALSE(notePassFail(key, t0));
  }
  EXPECT_TRUE(checkPassLocked(key, t0));  // the sixth attempt still runs
  EXPECT_TRUE(notePassFail(key, t0));
  auto locked = checkPassLocked(key, t0);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(Is(locked.error(), ErrPassLocked));
  // One failure aged past the window: fewer than six remain.
  EXPECT_TRUE(checkPassLocked(key, t0 + std::chrono::seconds(601)));
  // A success empties the list.
  resetPassFail(key);
  for (int i = 0; i < 4; ++i) notePassFail(key, t0);
  resetPassFail(key);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(notePassFail(key, t0));
  EXPECT_TRUE(checkPassLocked(key, t0));
}

}  // namespace
}  // namespace varnox::vault
