#include "gateway/mask_rules.h"

#include <gtest/gtest.h>

#include <thread>

#include "gateway/gateway_test_util.h"

namespace varnox::gateway {
namespace {

using testing::GatewayHome;

struct Case {
  std::string in, want;
};

void expectMasked(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(MaskValueOnly(c.in), c.want) << c.in;
}

TEST(MaskValueOnly, BuiltinSecretRules) {
  const std::string pem = "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA7\nabcdef==\n-----END RSA PRIVATE KEY-----";
  expectMasked({
      {"AKIAABCDEFGHIJKLMNOP", "AKI****"},
      {"id akiaabcdefghijklmnop.", "id aki****."},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "ghp****"},
      {"github_pat_11ABCDEFG0123456789_abcdefghijk", "git****"},
      {"xoxb-1234567890-abcdef", "xox****"},
      {"key sk-abcdefghijklmnopqrst", "key sk-****"},
      {"sk_live_abcdefghijklmnop1234", "sk_****"},
      {"rk_test_abcdefghijklmnop1234", "rk_****"},
      {"AC0123456789abcdef0123456789ABCDEF", "AC0****"},
      {"glpat-abcdefghijklmnop", "glp****"},
      {"AIzaSyA-abcdefghijklmnopqrstuvwxyz012", "AIz****"},
      {"hf_abcdefghijklmnopqrstu", "hf_****"},
      {"gsk_abcdefghijklmnopqrstu", "gsk****"},
      {"r8_abcdefghijklmnopqrstu", "r8_****"},
      {"pplx-abcdefghijklmnopqrstu", "ppl****"},
      {"npm_abcdefghijklmnopqrstu", "npm****"},
      {"pypi-AgEIcHlwaS5vcmcCJGE4", "pyp****"},
      {"SG.abcdefghijklmnop.abcdefghijklmnopqrst", "SG.****"},
      {"bot 123456789:AAHabcdefghijklmnopqrstuvwxyz0123", "bot 123****"},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N", "eyJ****"},
      // bearer kinds keep the scheme word and the blank
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz", "Authorization: Bearer ****"},
      {"Bearer\tabcdefghijklmnopqrstuvwxyz", "****"},
      {"Basic dXNlcjpwYXNzd29yZA==", "Basic ****=="},
      {"token abcdefghijklmnopqrstuvwxyz", "token ****"},
      {"before\n" + pem + "\nafter", "before\n****PRIVATE KEY****\nafter"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----", "****PRIVATE KEY****"},
      // not whole words, too short: untouched
      {"xsk-abcdefghijklmnopqrst", "xsk-abcdefghijklmnopqrst"},
      {"sk-short", "sk-short"},
      {"plain text, nothing here", "plain text, nothing here"},
  });
}

TEST(MaskValueOnly, CredentialAssignments) {
  expectMasked({
      {R"({"password": "hunter22"})", R"({"password": "****"})"},
      {R"({"db_password":"abcdef"})", R"({"db_password":"****"})"},
      {R"({"password":"abcde"})", R"({"password":"abcde"})"},  // 5 characters stay
      {"api_key=abcdef123", "api_key=****"},
      {"API-KEY: 'abcdefgh'", "API-KEY: '****'"},
      {"client_secret = \"xyzxyzxyz\"", "client_secret = \"****\""},
      {"ApiKey:abcdefghi rest", "ApiKey:**** rest"},
      {"passwd=shorty", "passwd=****"},
      {"passwd=five5", "passwd=five5"},
  });
}

TEST(MaskValueOnly, PersonalData) {
  expectMasked({
      {"110101199003071234", "110***********34"},
      {"11010119900307123X", "110***********3X"},
      {"call 13812345678 now", "call 138****5678 now"},
      {"+86 13812345678", "+86 138****5678"},
      {"+86-13812345678", "+86-138****5678"},
      {"8613812345678", "86138****5678"},
      {"13812345678,13987654321", "138****5678,139****4321"},
      {"13812345678", "138****5678"},
      // a mobile-like run inside a longer number is not a mobile number
      {"6222138123456789", "**** **** **** 6789"},
      {"ts=1712345678901", "ts=1712345678901"},
      {"id 513812345678", "id 513812345678"},
      {"6222 0212 3456 7890", "**** **** **** 7890"},
      {"6222-0212-3456-7890-1234", "**** **** **** 1234"},
      {"6222-0212-3456-7890-123", "**** **** **** 7890-123"},
      {"alice@example.com", "al****@example.com"},
      {"a@example.com", "a@****@example.com"},
      {"¥ 1234.56", "¥12****"},
      {"￥12", "￥****"},
      {"CNY 99.9", "CNY99****"},
      {"人民币300元", "人民币30****元"},
      {"price: 1999", "price: 19****"},
      {"合计=12", "合计=****"},
      {"卡号：12345678", "卡号：12****"},
      {"账号 A0000000", "账号 A0000000"},
  });
  EXPECT_EQ(maskSemantic("mail bob@example.org, sk-abcdefghijklmnopqrst"),
            "mail bo****@example.org, sk-abcdefghijklmnopqrst");
}

TEST_F(GatewayHome, UserPatternsLoadSkipAndMask) {
  EXPECT_EQ(MaskValueOnly("abcdef abcdefg"), "abcdef abcdefg");  // no user patterns yet
  WriteGatewayFile("mask_patterns.txt",
                   "# comment line, not a pattern\n"
                   "\n"
                   "  abcdefg?  \n"
                   "(unclosed\n"
                   "x*\n"
                   "a密\\w+\n"
                   "Project[A-Z]+\n"
                   "\\bzq\\b\n");
  ASSERT_TRUE(LoadUserMasks().has_value());
  auto snap = maskSnapshot();
  EXPECT_FALSE(snap.off);
  EXPECT_EQ(snap.user->patterns.size(), 5u);  // the bad line is skipped, the rest load
  expectMasked({
      {"abcdef", "****"},      // 6 bytes
      {"abcdefg", "abc****"},  // 7 bytes
      {"yy zz", "yy zz"},      // x* never masks its empty matches
      {"xxxxxxx", "xxx****"},
      {"a密bcdefg", "a****"},  // the kept prefix never splits a character
      {"ProjectZEUS", "Pro****"},
      // a later stage sees what an earlier one made: the value grows to 6 characters
      {R"({"password":"zq zq"})", R"({"password":"****"})"},
      {"# comment line, not a pattern", "# comment line, not a pattern"},
  });
}

TEST_F(GatewayHome, TransformerSwitch) {
  const std::string text =
      "Bearer abcdefghijklmnopqrstuvwxyz 110101199003071234 "
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----";
  struct SwitchCase {
    std::optional<std::string> file;
    bool off;
  };
  const std::vector<SwitchCase> cases = {
      {std::nullopt, false},
      {"{}", true},
      {R"({"transformer":{}})", true},
      {R"({"transformer":{"enabled":false}})", true},
      {R"({"transformer":{"enabled":true}})", false},
      {R"({"transformer":{"enabled":"no"}})", false},
      {R"({"transformer":[]})", false},
      {"[]", false},
      {"{not json", false},
  };
  for (const auto& c : cases) {
    std::remove((gw_ + "/transformer.json").c_str());
    if (c.file) WriteGatewayFile("transformer.json", *c.file);
    WriteGatewayFile("mask_patterns.txt", "secretword\n");
    ASSERT_TRUE(LoadUserMasks().has_value());
    auto snap = maskSnapshot();
    EXPECT_EQ(snap.off, c.off) << c.file.value_or("(missing)");
    if (c.off) {
      EXPECT_EQ(MaskValueOnly(text), text);
      EXPECT_TRUE(snap.user->patterns.empty());
    } else {
      EXPECT_NE(MaskValueOnly(text), text);
      EXPECT_EQ(MaskValueOnly("secretword"), "sec****");
    }
  }
}

TEST_F(GatewayHome, UnreadablePatternsKeepBuiltinRules) {
  WriteGatewayFile("mask_patterns.txt", "abcdefg\n");
  ASSERT_TRUE(LoadUserMasks().has_value());
  std::remove((gw_ + "/mask_patterns.txt").c_str());
  ASSERT_EQ(mkdir((gw_ + "/mask_patterns.txt").c_str(), 0700), 0);  // exists, cannot be read
  EXPECT_FALSE(LoadUserMasks().has_value());
  auto snap = maskSnapshot();
  EXPECT_FALSE(snap.off);
  EXPECT_TRUE(snap.user->patterns.empty());
  EXPECT_EQ(MaskValueOnly("abcdefg sk-abcdefghijklmnopqrst"), "abcdefg sk-****");
}

TEST_F(GatewayHome, ReloadWhileMaskingSeesWholeStates) {
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::thread reader([&] {
    while (!stop) {
      std::string m = MaskValueOnly("codeword1 sk-abcdefghijklmnopqrst");
      if (m != "cod**** sk-****" && m != "codeword1 sk-****") ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) {
    WriteGatewayFile("mask_patterns.txt", i % 2 ? "codeword1\n" : "# none\n");
    (void)LoadUserMasks();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
}

// A small fixed-seed generator, so that a failing random case comes back on every run.
struct XorShift {
  uint64_t seed;
  uint64_t operator()() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
};

// The personal-data rules are looked for only around a change: random texts built from pieces that the
// rules match, half match or join across a masked piece must come out as the plain form
// (a whole scan after every change) gives them.
TEST(MaskValueOnly, LookingAroundChangesAgreesWithWholeScans) {
  static const char* pieces[] = {
      "sk-abcdefghijklmnopqrstuvwx",
      "OPENAI_API_KEY=",
      "token: ",
      "password=",
      "\"api_key\": \"",
      "alice@example.com",
      "bo@mail.example.cn",
      "a@b.co",
      "@",
      ".",
      "Bearer ",
      "abcdefghijklmnopqrstuvwxyz012",
      "¥",
      "￥ ",
      "cny",
      "RMB",
      "人民币",
      "12",
      "3.45",
      "99.9",
      "0",
      "total",
      "Price",
      "amount:",
      "金额",
      "金额：",
      "价格=",
      "合计",
      "应付",
      "实付",
      "总价",
      "身份证",
      "证件号码：",
      "卡号",
      "银行卡号",
      "账号 ",
      "12345678",
      "X1234567x",
      "11010519491231002X",
      "13812345678",
      "+86 13912345678",
      "4111 1111 1111 1111",
      "ghp_abcdefghijklmnopqrstuvwxyz",
      "eyJabcdefghijk.eyJabcdefghijk.abcdefghijk",
      " ",
      "  ",
      "\n",
      "\t",
      "\"",
      "'",
      ":",
      "=",
      "-",
      "_",
      "x",
      "Z",
      "func main() {",
      "    for i := 0; i < n; i++ {}\n",
  };
  constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
  XorShift next{0x9e3779b97f4a7c15ull};
  int masked = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    size_t n = 1 + next() % 24;
    for (size_t i = 0; i < n; ++i) text += pieces[next() % kPieces];
    if (round % 50 == 0) text = std::string(next() % 3000, 'a') + text + std::string(next() % 3000, ' ');
    std::string fast = text, plain = text;
    bool fastChanged = MaskInPlace(fast), plainChanged = maskInPlaceRescanning(plain);
    ASSERT_EQ(fast, plain) << text;
    ASSERT_EQ(fastChanged, plainChanged) << text;
    masked += fastChanged;
  }
  EXPECT_GT(masked, 2000);
}

// The shortcut itself: texts cut and spliced at random, so that rules start or stop matching
// across the change; every personal-data rule that matches after must be marked.
TEST(MaskValueOnly, RecheckAroundAChangeMissesNoRule) {
  static const char* pieces[] = {
      "alice",       "@",
      "example",     ".com",
      ".c",          "o",
      "_",           "%",
      "+",           "-",
      "¥",           "￥",
      "cny",         "rmb",
      "人民币",      "total",
      "price",       "amount",
      "金额",        "金额：",
      "价格",        "合计",
      "身份证",      "证件号码",
      "卡号",        "银行卡号",
      "账号",        "：",
      ":",           "=",
      " ",           "   ",
      "\n",          "\t",
      "1",           "12",
      "1234",        "5678",
      "13812345678", "+86",
      "86",          "11010519491231002",
      "X",           "x",
      "4111",        "4111 1111 1111",
      "-",           "9",
      "0",           "ab",
      "****",        "\"",
      "'",           "好",
  };
  constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
  auto patterns = BuiltinMaskPatterns();
  std::vector<std::unique_ptr<RE2>> res;
  for (auto p : patterns) res.push_back(CompileMaskPattern(p));
  const size_t first = patterns.size() - 7;  // the personal-data rules
  XorShift next{0x2545f4914f6cdd1dull};
  auto text = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += pieces[next() % kPieces];
    return t;
  };
  int windowed = 0, newlyMarked = 0;
  for (int round = 0; round < 8000; ++round) {
    // Padding that no rule reads as part of a match, so that most windows stay small.
    std::string before =
        std::string(300 + next() % 200, '|') + text(next() % 30) + std::string(300 + next() % 200, '|');
    size_t at = 280 + next() % (before.size() - 560);
    size_t cut = std::min(before.size() - at, static_cast<size_t>(next() % 8));
    std::string after = before.substr(0, at) + text(next() % 3) + before.substr(at + cut);
    size_t from = first + next() % 7;
    std::vector<char> flags(patterns.size(), 0);
    for (size_t k = 0; k < patterns.size(); ++k) flags[k] = RE2::PartialMatch(before, *res[k]);
    std::vector<char> was = flags;
    if (!recheckPersonal(before, after, from, flags)) continue;
    ++windowed;
    for (size_t k = from; k < patterns.size(); ++k) {
      ASSERT_TRUE(!was[k] || flags[k]) << k;
      if (RE2::PartialMatch(after, *res[k])) {
        ASSERT_TRUE(flags[k]) << "rule " << k << " missed\nbefore: " << before << "\nafter: " << after;
        newlyMarked += !was[k];
      }
    }
  }
  EXPECT_GT(windowed, 6000);
  EXPECT_GT(newlyMarked, 100);  // changes that make a rule match are among them
}

}  // namespace
}  // namespace varnox::gateway
