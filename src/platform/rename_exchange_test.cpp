#include "platform/rename_exchange.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace varnox::platform {
namespace {

namespace fs = std::filesystem;

TEST(ExchangePaths, SwapsTwoFoldersAndRefusesAMissingOne) {
  char tmpl[] = "/tmp/vx-exchange-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  fs::create_directories(base + "/a");
  fs::create_directories(base + "/b");
  std::ofstream(base + "/a/which") << "a";
  std::ofstream(base + "/b/which") << "b";

  ASSERT_TRUE(ExchangePaths(base + "/a", base + "/b"));
  std::string got;
  std::ifstream(base + "/a/which") >> got;
  EXPECT_EQ(got, "b");
  std::ifstream(base + "/b/which") >> got;
  EXPECT_EQ(got, "a");

  auto missing = ExchangePaths(base + "/a", base + "/none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("rename " + base + "/a " + base + "/none: "), std::string::npos);
  EXPECT_FALSE(Is(missing.error(), ErrExchangeUnsupported));
  EXPECT_TRUE(fs::exists(base + "/a/which"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace varnox::platform
