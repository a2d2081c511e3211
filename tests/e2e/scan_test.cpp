// `scan` through the built varnox: masked findings, totals, the strict failure, and a store
// that is never touched.
#include <gtest/gtest.h>

#include "e2e_home.h"

namespace {

class Scan : public e2e::HomeTest {};

TEST_F(Scan, PrintsMaskedFindingsAndFailsOnlyWhenStrict) {
  Put("d/cfg.txt", "password = \"abcdefghijklmn\"\nid=AKIAABCDEFGHIJKLMNOP\n");
  Put("d/.git/config", "password = \"abcdefghijklmn\"\nid=AKIAABCDEFGHIJKLMNOP\n");
  Put("d/node_modules/x/t.js", "token: \"zzzzzzzzzzzzzzzz\"\n");
  const std::string want =
      "HIGH  cfg.txt:1  api-key-assign  pass****\n"
      "HIGH  cfg.txt:2  aws-access-key  id=AKIA****\n"
      "HIGH  node_modules/x/t.js:1  api-key-assign  toke****\n"
      "findings=3 secret_paths=2\n";
  auto strict = Run({"scan", src_ + "/d", "--strict"});
  EXPECT_EQ(strict.code, 1);
  EXPECT_EQ(strict.out, want);
  EXPECT_NE(strict.err.find("error: scan: strict 模式发现 3 处"), std::string::npos) << strict.err;
  auto plain = Run({"scan", src_ + "/d"});
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, want);
  // The store is never touched: an absent home root stays absent.
  EXPECT_FALSE(Exists(root_));
}

TEST_F(Scan, UsageMissingPathAndStrictAsPath) {
  auto none = Run({"scan"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("error: usage: varnox scan <path> [--strict]"), std::string::npos) << none.err;
  auto missing = Run({"scan", src_ + "/absent", "--strict"});
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.out, "findings=0 secret_paths=0\n");
  // "--strict" first is the path (relative to the working directory), in non-strict mode.
  auto first = Exec({Bin("bin/varnox"), "scan", "--strict", "--strict"});
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.out, "findings=0 secret_paths=0\n");
  EXPECT_FALSE(Exists(root_));
}

}  // namespace
