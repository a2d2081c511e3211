// The grant command of the built varnox in a throwaway home: the printed line, the two audit
// records (neither holding the code), the refusals that print and audit nothing, the rate
// limit, and the test issuer outside a real test home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;
using varnox::Json;
using varnox::ParseJson;

class GrantCommand : public e2e::HomeTest {
 protected:
  // `varnox grant <args>`, by default as the test issuer.
  e2e::Out Grant(std::vector<std::string> args, std::vector<std::string> extra_env = {"VARNOX_TEST_ISSUER=1"}) {
    args.insert(args.begin(), "grant");
    return Run(std::move(args), extra_env);
  }
  std::vector<Json> Lines(const std::string& stream) { return AuditLines(stream); }
};

TEST_F(GrantCommand, IssuesOneCodeAndAuditsItWithoutTheCode) {
  auto r = Grant({"demo", "--purpose", "work-start"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m, std::regex("code=([A-HJ-NP-Z2-9]{10}) purpose=work-start expires_in=60s issuer=test-issued\n")))
      << r.out;
  std::string code = m[1];

  auto control = Lines("control.jsonl");
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0]["event"], "grant-issue");
  EXPECT_EQ(control[0]["project"], "demo");
  EXPECT_EQ(control[0]["purpose"], "work-start");
  EXPECT_EQ(control[0]["issuer"], "test-issued");
  EXPECT_EQ(control[0]["requester"], "");
  EXPECT_EQ(control[0]["code_hash_prefix"], "");
  EXPECT_FALSE(control[0].contains("ts"));

  auto vault = Lines("vault.jsonl");
  ASSERT_EQ(vault.size(), 1u);
  EXPECT_EQ(vault[0]["event"], "grant-issue");
  EXPECT_EQ(vault[0]["issuer"], "test-issued");
  EXPECT_TRUE(vault[0]["expires"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(vault[0].contains("ts"));

  for (const char* file :
       {"audit/control.jsonl", "audit/vault.jsonl", "control/grants.json", "control/grant-ratelimit.json"})
    EXPECT_EQ(Slurp(root_ + "/" + file).find(code), std::string::npos) << file;
}

TEST_F(GrantCommand, WordsAndRequester) {
  auto r = Grant({"demo", "--purpose", "work-start", "extra", "--purpose", "release"},
                 {"VARNOX_TEST_ISSUER=1", "VARNOX_ISSUER=app-ui"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(" purpose=release "), std::string::npos) << r.out;
  auto control = Lines("control.jsonl");
  ASSERT_EQ(control.size(), 1u);
  EXPECT_EQ(control[0]["requester"], "app-ui");
  EXPECT_EQ(control[0]["purpose"], "release");
}

TEST_F(GrantCommand, RefusalsPrintAndAuditNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args, env;
    std::string err;
  } cases[] = {
      {"no words", {}, {"VARNOX_TEST_ISSUER=1"}, "usage: varnox grant <project> --purpose work-start|release"},
      {"purpose last", {"demo", "--purpose"}, {"VARNOX_TEST_ISSUER=1"}, "grant: purpose 非法"},
      {"bad purpose", {"demo", "--purpose", "export"}, {"VARNOX_TEST_ISSUER=1"}, "grant: purpose 非法: export"},
      {"not the app", {"demo", "--purpose", "release"}, {}, "grant: 仅 App 身份可发码（父进程须为 Varnox）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Grant(c.args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: " + c.err), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(root_ + "/audit/control.jsonl"));
  EXPECT_FALSE(fs::exists(root_ + "/audit/vault.jsonl"));
}

TEST_F(GrantCommand, EleventhIssueWithinAMinuteIsRefused) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Grant({"demo", "--purpose", "work-start"}).code, 0) << i;
  auto r = Grant({"demo", "--purpose", "work-start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("grant: 发码过于频繁（10 次/分钟），请稍后再试"), std::string::npos) << r.err;
  EXPECT_EQ(Lines("control.jsonl").size(), 10u);
  EXPECT_EQ(Grant({"other", "--purpose", "release"}).code, 0);
}

TEST_F(GrantCommand, TestIssuerNeedsARealTestHome) {
  // A HOME under /tmp that links to a folder outside the temporary directories.
  char tmpl[] = "/var/tmp/varnox-e2e-realhome-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string real = tmpl;
  fs::remove_all(home_);
  fs::create_symlink(real, home_);
  auto r = Grant({"demo", "--purpose", "work-start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("grant: 仅 App 身份可发码"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(real + "/.varnox/control/grants.json"));
  fs::remove_all(real);
}

}  // namespace
