#include "vault/home/vault_audit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "audit/audit.h"
#include "vault/home/home_test_util.h"

namespace varnox::vault {
namespace {

class VaultAudit : public testing::TempHome {
 protected:
  std::vector<Json> lines() {
    std::vector<Json> out;
    std::ifstream in(root_ + "/audit/vault.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(ParseJson(line).value());
    return out;
  }
};

TEST_F(VaultAudit, AddsEventAndTimeAndChains) {
  Paths p = NewPaths(root_);
  ASSERT_TRUE(Audit(p, "init"));
  ASSERT_TRUE(Audit(p, "lock", Json{{"project", "demo"}, {"event", "forged"}, {"ts", "1999"}, {"files", 3}}));
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);

  // No fields: only the event, the time and the chain.
  std::vector<std::string> keys;
  for (auto& [k, v] : got[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "hash", "prev_hash", "ts"}));
  EXPECT_EQ(got[0]["event"], "init");
  EXPECT_EQ(got[0]["prev_hash"], "");

  EXPECT_EQ(got[1]["event"], "lock");
  EXPECT_EQ(got[1]["project"], "demo");
  EXPECT_EQ(got[1]["files"], 3);
  EXPECT_EQ(got[1]["prev_hash"], got[0]["hash"]);
  std::regex ts(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)");
  for (auto& rec : got) {
    std::string t = rec["ts"];
    EXPECT_TRUE(std::regex_match(t, ts)) << t;
    if (t.find('.') != std::string::npos) {
      EXPECT_NE(t[t.size() - 2], '0') << t;  // trailing zeros of the fraction dropped
    }
  }
  EXPECT_FALSE(audit::VerifyChain(root_ + "/audit/vault.jsonl").broken);
}

TEST_F(VaultAudit, ReturnsTheAppendError) {
  testing::MakeDir(root_);
  testing::WriteTestFile(root_ + "/audit", "", 0600);  // the stream's directory cannot exist
  EXPECT_FALSE(Audit(NewPaths(root_), "init"));
}

}  // namespace
}  // namespace varnox::vault
