#include "sandbox/env.h"

#include <gtest/gtest.h>

namespace varnox::sandbox {
namespace {

using Env = std::vector<std::string>;

TEST(SecretEnvName, ByPrefixExactNameAndSuffix) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"VARNOX_ROOT", true}, {"VARNOX_PASSPHRASE", true}, {"varnox_root", false},    {"TOKEN", true},
      {"token", false},      {"SSH_AUTH_SOCK", true},     {"ssh_auth_sock", false},  {"DATABASE_URL", true},
      {"KUBECONFIG", true},  {"MY_TOKEN", true},          {"my_token", true},        {"Db_Password", true},
      {"_KEY", true},        {"SENTRY_DSN", true},        {"npm_config_pass", true}, {"HOME", false},
      {"PATH", false},       {"TMPDIR", false},           {"LANG", false},           {"KEYBOARD", false},
      {"MONKEY", false},     {"PASSWORD_HINT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSecretEnvName(c.name), c.secret) << c.name;
}

TEST(ScrubEnv, SandboxedChildAndParentRestart) {
  Env env = {"HOME=/h", "VARNOX_ROOT=/r",   "VARNOX_PASSPHRASE=pw",     "PATH=/bin",    "NOEQUALS",
             "=hidden", "OPENAI_API_KEY=k", "VARNOX_AGENT_CLEAN_ENV=1", "LANG=C.UTF-8", "EMPTY="};
  EXPECT_EQ(ScrubSecretEnv(env), (Env{"HOME=/h", "PATH=/bin", "LANG=C.UTF-8", "EMPTY="}));
  EXPECT_EQ(ScrubParentEnv(env),
            (Env{"HOME=/h", "VARNOX_ROOT=/r", "PATH=/bin", "VARNOX_AGENT_CLEAN_ENV=1", "LANG=C.UTF-8", "EMPTY="}));
  for (const char* kept : {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=x", "VARNOX_NO_KEYCHAIN=1", "VARNOX_ISSUER=x"})
    EXPECT_EQ(ScrubParentEnv({kept}), Env{kept});
  // The keep list is case-sensitive, and secret-looking names of other kinds still go.
  EXPECT_TRUE(ScrubParentEnv({"VARNOX_root=/r", "GITHUB_TOKEN=t"}).empty());
}

TEST(MergeEnv, OverridesReplaceAndAppendInNameOrder) {
  Env env = {"A=1", "NOEQUALS", "B=2", "C=3"};
  EXPECT_EQ(MergeEnv(env, {}), env);  // untouched, nameless entry included
  auto scrubbed = ScrubSecretEnv({"PATH=/bin", "VARNOX_GATEWAY_URL=http://parent"});
  EXPECT_EQ(MergeEnv(scrubbed, {{"VARNOX_GATEWAY_URL", "http://127.0.0.1:9999"}}),
            (Env{"PATH=/bin", "VARNOX_GATEWAY_URL=http://127.0.0.1:9999"}));
  EXPECT_EQ(MergeEnv(env, {{"Z", "z"}, {"B", "two"}}), (Env{"A=1", "C=3", "B=two", "Z=z"}));
}

}  // namespace
}  // namespace varnox::sandbox
