#include "base/fsutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace varnox::fsutil {
namespace {

// The plain and the secret reader give the same bytes and the same failures.
TEST(FsUtil, ReadFileAndReadSecretFileAgree) {
  char tmpl[] = "/tmp/vx-fsutil-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  std::ofstream(dir + "/big", std::ios::binary) << big;
  std::ofstream(dir + "/empty", std::ios::binary);

  struct Case {
    std::string path, want, err;
    int errnum;
  } cases[] = {
      {dir + "/big", big, "", 0},  // more than one read buffer
      {dir + "/empty", "", "", 0},
      {dir + "/missing", "", "open " + dir + "/missing: No such file or directory", ENOENT},
      {dir, "", "read " + dir + ": Is a directory", EISDIR},
  };
  for (const auto& c : cases) {
    int plain_errno = -1, secret_errno = -1;
    auto plain = ReadFile(c.path, &plain_errno);
    auto secret = ReadSecretFile(c.path, &secret_errno);
    EXPECT_EQ(plain_errno, c.errnum) << c.path;
    EXPECT_EQ(secret_errno, c.errnum) << c.path;
    if (c.err.empty()) {
      ASSERT_TRUE(plain) << plain.error().message();
      ASSERT_TRUE(secret) << secret.error().message();
      EXPECT_TRUE(*plain == c.want) << c.path;
      EXPECT_TRUE(secret->view() == c.want) << c.path;
    } else {
      ASSERT_FALSE(plain) << c.path;
      ASSERT_FALSE(secret) << c.path;
      EXPECT_EQ(plain.error().message(), c.err);
      EXPECT_EQ(secret.error().message(), c.err);
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(FsUtil, RealPathResolvesLinksAndKnowsNoMissingPath) {
  char tmpl[] = "/tmp/vx-fsutil-real-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_symlink(dir + "/a", dir + "/l");
  auto real = RealPath(dir + "/l/../l");
  ASSERT_TRUE(real);
  EXPECT_EQ(*real, RealPath(dir + "/a").value_or("?"));
  EXPECT_FALSE(RealPath(dir + "/missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnox::fsutil
