#include "gateway/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/fsutil.h"
#include "keychain/keychain.h"
#include "keychain/keychain_test_env.h"
#include "platform/process.h"
#include "platform/standin_control.h"

namespace varnox::gateway {
namespace {

using keychain::testing::KeychainSandbox;

std::string readFile(const std::string& p) {
  auto r = fsutil::ReadFile(p);
  return r ? *r : "";
}

void writeFile(const std::string& p, const std::string& data) {
  auto dir = std::filesystem::path(p).parent_path();
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  std::ofstream(p) << data;
}

TEST(ScopedToken, RoundTripAndRefusals) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  std::string tok = MakeScopedToken(key, "demo");
  ASSERT_TRUE(tok.starts_with("vxs."));
  EXPECT_EQ(tok.size(), 4 + Base64URLEncode("demo").size() + 1 + 43);
  EXPECT_EQ(ParseScopedToken(key, tok), "demo");
  EXPECT_EQ(ParseScopedToken(key, "  " + tok + "\n"), "demo");
  EXPECT_TRUE(IsScopedToken(" " + tok));
  EXPECT_FALSE(IsScopedToken("Bearer " + tok));

  std::string payload = tok.substr(4, tok.rfind('.') - 4);
  std::string tag = tok.substr(tok.rfind('.') + 1);
  std::string bad_payload = tok;
  bad_payload[4] = bad_payload[4] == 'Z' ? 'Y' : 'Z';
  std::string bad_tag = tok;
  bad_tag.back() = bad_tag.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string key, token;
  } refused[] = {
      {"another-machine-token-0000000000", tok},
      {key, bad_payload},
      {key, bad_tag},
      {key, tok.substr(4)},           // no prefix
      {key, "vxs.." + tag},           // empty payload
      {key, "vxs." + payload + "."},  // empty tag
      {key, "vxs." + payload + "." + tag + "="},
      {key, MakeScopedToken(key, "")},  // empty project
      {"", tok},
  };
  for (const auto& c : refused) EXPECT_FALSE(ParseScopedToken(c.key, c.token)) << c.token;
  EXPECT_EQ(MakeScopedToken("", "demo"), "");
}

// The tag is HMAC-SM3 over the 23-byte label and the payload text: Python's hmac agrees.
TEST(ScopedToken, TagMatchesPythonHMAC) {
  const std::string key = "feedfacefeedfacefeedfacefeedface";
  std::string tok = MakeScopedToken(key, "proj-x");
  std::string payload = tok.substr(4, tok.rfind('.') - 4);
  auto tag = Base64URLDecode(tok.substr(tok.rfind('.') + 1));
  ASSERT_TRUE(tag);
  std::string script =
      "import hmac,sys\n"
      "print(hmac.new(sys.argv[1].encode(), b'varnox-scoped-token-v1\\n' + sys.argv[2].encode(), 'sm3').hexdigest())\n";
  auto r = platform::Run({.argv = {"/usr/bin/python3", "-c", script, key, payload}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, HexEncode(*tag) + "\n");
}

TEST(ConstCompare, Cases) {
  EXPECT_TRUE(checkConst("Bearer abc", "Bearer ", "abc"));
  EXPECT_FALSE(checkConst("bearer abc", "Bearer ", "abc"));
  EXPECT_FALSE(checkConst("Bearer abcd", "Bearer ", "abc"));
  EXPECT_FALSE(checkConst("abd", "", "abc"));
  EXPECT_TRUE(checkConst("abc", "", "abc"));
  EXPECT_FALSE(checkConst("", "", "abc"));
}

TEST(ForceEnvs, URLAndKeys) {
  auto env = ForceEnvs("http://x//", "");
  std::map<std::string, std::string> want = {
      {"VARNOX_FORCE_GATEWAY", "1"},   {"ANTHROPIC_BASE_URL", "http://x"}, {"ANTHROPIC_API_URL", "http://x"},
      {"OPENAI_BASE_URL", "http://x"}, {"OPENAI_API_BASE", "http://x"},    {"AZURE_OPENAI_ENDPOINT", "http://x"},
      {"GEMINI_API_BASE", "http://x"}, {"VARNOX_GATEWAY_URL", "http://x"},
  };
  EXPECT_EQ(env, want);
  auto with = ForceEnvs("", "vxs.abc.def");
  EXPECT_EQ(with.size(), 18u);
  EXPECT_EQ(with["OPENAI_BASE_URL"], "http://127.0.0.1:9999");
  for (const char* k :
       {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "AZURE_OPENAI_API_KEY", "GEMINI_API_KEY",
        "GOOGLE_API_KEY", "MISTRAL_API_KEY", "COHERE_API_KEY", "GROQ_API_KEY", "VARNOX_GATEWAY_TOKEN"})
    EXPECT_EQ(with[k], "vxs.abc.def") << k;
}

// An empty token never turns into the machine token, even when one is stored.
TEST(ForceEnvs, EmptyTokenNeverLoadsMachineToken) {
  KeychainSandbox sb("/tmp");
  ASSERT_TRUE(ResolveToken());
  auto env = ForceEnvs("", "");
  EXPECT_EQ(env.size(), 8u);
  EXPECT_EQ(env.count("OPENAI_API_KEY"), 0u);
}

TEST(MachineToken, IsolatedHomeUsesFileOnly) {
  KeychainSandbox sb("/tmp");
  EXPECT_FALSE(useTokenKeychain());
  writeFile(sb.home() + "/.varnox/gateway/.token", "old");
  auto t = ResolveToken();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->size(), 64u);
  EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(TokenFilePath()), *t);
  struct stat st {};
  ASSERT_EQ(stat(TokenFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((sb.home() + "/.varnox/gateway").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(sb.home() + "/.varnox/gateway/.token"));
  // Nothing went to the keychain route, and the same token comes back.
  EXPECT_FALSE(keychain::Get(kTokenService, kTokenAccount));
  EXPECT_EQ(ResolveToken().value_or(""), *t);
  EXPECT_EQ(LoadToken().value_or(""), *t);
}

TEST(MachineToken, LoadTokenErrors) {
  KeychainSandbox sb("/tmp");
  auto missing = LoadToken();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("gateway: 读 token 失败: ")) << missing.error().message();
  EXPECT_TRUE(missing.error().message().ends_with("（请先 varnox gateway serve）"));
  writeFile(TokenFilePath(), "  short-token  \n");
  auto shortTok = LoadToken();
  ASSERT_FALSE(shortTok);
  EXPECT_EQ(shortTok.error().message(), "gateway: token 无效（过短）");
  writeFile(TokenFilePath(), "  0123456789abcdef\n");
  EXPECT_EQ(LoadToken().value_or(""), "0123456789abcdef");
}

// The keychain route through the `security` stand-in: HOME outside /tmp.
TEST(MachineTokenKeychain, LengthRuleAndMove) {
  KeychainSandbox sb("/var/tmp");
  ASSERT_TRUE(useTokenKeychain());
  // 15 characters in the keychain count as absent: the file's token is used and moved in.
  ASSERT_TRUE(keychain::Set(kTokenService, kTokenAccount, "abcdefghijklmno"));
  writeFile(TokenFilePath(), "file-token-0123456789");
  EXPECT_EQ(ResolveToken().value_or(""), "file-token-0123456789");
  EXPECT_FALSE(std::filesystem::exists(TokenFilePath()));
  auto kc = keychain::Get(kTokenService, kTokenAccount);
  ASSERT_TRUE(kc);
  EXPECT_EQ(kc->view(), "file-token-0123456789");
  // 16 characters are accepted as they are.
  ASSERT_TRUE(keychain::Set(kTokenService, kTokenAccount, " abcdefghijklmnop "));
  EXPECT_EQ(ResolveToken().value_or(""), "abcdefghijklmnop");
  EXPECT_EQ(LoadToken().value_or(""), "abcdefghijklmnop");
}

TEST(MachineTokenKeychain, RefusingKeychainFallsBackToFile) {
  KeychainSandbox sb("/var/tmp");
  std::string kcdir = sb.dir() + "/login-keychain";
  ASSERT_TRUE(platform::MakePrivateDir(kcdir));
  ASSERT_TRUE(platform::SetControlFile(kcdir, platform::kFailWriteFile, true));
  // A file token stays in its file when the keychain refuses to take it.
  writeFile(TokenFilePath(), "file-token-0123456789");
  EXPECT_EQ(ResolveToken().value_or(""), "file-token-0123456789");
  EXPECT_TRUE(std::filesystem::exists(TokenFilePath()));
  // A new token falls back to the file, with the warning.
  std::filesystem::remove(TokenFilePath());
  Warnings warnings;
  auto t = ResolveToken(&warnings);
  ASSERT_TRUE(t);
  EXPECT_EQ(readFile(TokenFilePath()), *t);
  EXPECT_EQ(
      warnings,
      Warnings{
          "[gateway] 警告：钥匙串不可写，Bearer 将退回 " + TokenFilePath() +
          " 明文文件（安全降级）。若非刻意（如 VARNOX_GATEWAY_SANDBOX=0 关闭沙箱），请检查钥匙串状态或钥匙串 ACL。"});
  // Rotation with a refusing keychain: a new file token and its warning.
  warnings.clear();
  auto r = RotateToken(&warnings);
  ASSERT_TRUE(r);
  EXPECT_NE(*r, *t);
  EXPECT_EQ(readFile(TokenFilePath()), *r);
  EXPECT_EQ(warnings, Warnings{"[gateway] 警告：钥匙串不可写，轮换后的 Bearer 退回 " + TokenFilePath() +
                               " 明文文件（安全降级）"});
}

TEST(MachineTokenKeychain, RotateStoresInKeychainAndDropsFile) {
  KeychainSandbox sb("/var/tmp");
  writeFile(TokenFilePath(), "file-token-0123456789");
  auto old = MakeScopedToken("file-token-0123456789", "demo");
  auto r = RotateToken();
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::filesystem::exists(TokenFilePath()));
  EXPECT_EQ(LoadToken().value_or(""), *r);
  EXPECT_FALSE(ParseScopedToken(*r, old));
}

}  // namespace
}  // namespace varnox::gateway
