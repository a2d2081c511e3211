#include "base/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "base/env_test_util.h"

namespace varnox::settings {
namespace {

TEST(Settings, ReadAtCallTime) {
  testutil::ScopedEnv env;
  env.Set(std::string(kBackupKeep.name), std::nullopt);
  EXPECT_EQ(Get(kBackupKeep), std::nullopt);
  EXPECT_FALSE(IsSet(kBackupKeep));
  env.Set(std::string(kBackupKeep.name), "");
  EXPECT_EQ(Get(kBackupKeep), "");
  EXPECT_FALSE(IsSet(kBackupKeep));
  env.Set(std::string(kBackupKeep.name), "3");
  EXPECT_EQ(Value(kBackupKeep), "3");
  EXPECT_FALSE(IsOn(kBackupKeep));
  Set(kBackupKeep, "1");
  EXPECT_TRUE(IsOn(kBackupKeep));
  Unset(kBackupKeep);
  EXPECT_EQ(Get(kBackupKeep), std::nullopt);
}

// Every VARNOX_* name the program's sources mention is a listed setting with a meaning, and
// no source outside this module reads one with getenv. Test sources, the build's own
// definitions and the names of test-only settings are left out.
TEST(Settings, ListHoldsEverySettingTheSourcesName) {
  std::set<std::string> listed;
  for (const auto& s : All()) {
    EXPECT_TRUE(s.name.starts_with("VARNOX_")) << s.name;
    EXPECT_FALSE(s.meaning.empty()) << s.name;
    EXPECT_TRUE(listed.insert(std::string(s.name)).second) << "listed twice: " << s.name;
  }
  const std::set<std::string> build_names = {"VARNOX_SOURCE_DIR", "VARNOX_BINARY_DIR", "VARNOX_TEST_BUILD"};
  const std::regex name_re("VARNOX_[A-Z0-9_]+");
  const std::regex getenv_re(R"(getenv\(\s*"VARNOX_)");
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(VARNOX_SOURCE_DIR) / "src")) {
    if (!e.is_regular_file()) continue;
    std::string path = e.path().string();
    std::string stem = e.path().stem().string();
    if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
    if (stem.ends_with("_test") || stem.ends_with("_fuzz") || stem.ends_with("_bench") ||
        stem.ends_with("_probe_main") || stem.find("test_util") != std::string::npos ||
        stem.find("test_env") != std::string::npos || path.find("/testing/") != std::string::npos ||
        path.find("/test_build/") != std::string::npos)
      continue;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (!path.ends_with("base/settings.cpp"))
      EXPECT_FALSE(std::regex_search(text, getenv_re)) << path << " reads a setting with getenv";
    for (std::sregex_iterator it(text.begin(), text.end(), name_re), end; it != end; ++it) {
      std::string n = it->str();
      if (build_names.count(n) || n.ends_with("_")) continue;  // a prefix, not a name
      EXPECT_TRUE(listed.count(n)) << path << " names " << n << ", which base/settings.h does not list";
    }
  }
}

}  // namespace
}  // namespace varnox::settings
