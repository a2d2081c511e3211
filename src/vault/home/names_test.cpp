#include "vault/home/names.h"

#include <gtest/gtest.h>

#include <string>

namespace varnox::vault {
namespace {

TEST(ValidateProjectID, AcceptsAndRefuses) {
  const std::string kInvalid = "vault: 项目名无效";
  const std::string kSeparator = "vault: 项目名不得含路径分隔符";
  const std::string kReserved = "与库内部文件名冲突";
  struct Case {
    std::string name;
    std::string want;  // empty: accepted; else a part of the error text
  } cases[] = {
      {"demo", ""},
      {"-x", ""},
      {"a name with spaces", ""},
      {"项目", ""},
      {"keystore", ""},
      {"p.keys", ""},
      {"a.lock", ""},
      {"", kInvalid},
      {".", kInvalid},
      {"..", kInvalid},
      {"a/b", kSeparator},
      {"a\\b", kSeparator},
      {"a..b", kSeparator},
      {"...", kSeparator},
      {std::string("a\0b", 3), "含 NUL"},
      {"evil\nname", "含控制字符"},
      {"a\rb", "含控制字符"},
      {"tab\there", "含控制字符"},
      {"\x1b[31mred", "含控制字符"},
      {"del\x7f", "含控制字符"},
      {"\x1f", "含控制字符"},
      {"ok~ \x20", ""},
      // Length in bytes: every folder and file named after the project must fit in 255.
      {std::string(kMaxProjectNameBytes, 'n'), ""},
      {std::string(kMaxProjectNameBytes + 1, 'n'), "过长"},
      {[] {
         std::string s;
         for (int i = 0; i < 72; ++i) s += "项";
         return s;
       }(),
       ""},  // 216 bytes
      {[] {
         std::string s;
         for (int i = 0; i < 73; ++i) s += "项";
         return s;
       }(),
       "过长"},  // 219 bytes
      // Names the store uses for its own files.
      {".a", kReserved},
      {".trash", kReserved},
      {".staging", kReserved},
      {".varnox-active-p", kReserved},
      {"p.key", kReserved},
      {"p.KEY", kReserved},
      {"keys", kReserved},
      {"Keys", kReserved},
  };
  for (const auto& c : cases) {
    auto s = ValidateProjectID(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << c.name << ": " << s.error().message();
    EXPECT_TRUE(s.error().message().starts_with(kInvalid) || c.want == kSeparator) << c.name;
  }
  EXPECT_EQ(ValidateProjectID("").error().message(), kInvalid);
  EXPECT_EQ(ValidateProjectID("a/b").error().message(), kSeparator);
}

}  // namespace
}  // namespace varnox::vault
