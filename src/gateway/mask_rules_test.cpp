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

// Random texts built from pieces that the rules match, half match or join across a masked
// piece: MaskInPlace must give each the bytes (and the changed or not) that the plain form, a
// whole scan after every change, gives. Returns how many were masked.
int agreeWithWholeScans(int rounds, uint64_t seed) {
  static const char* pieces[] = {
      "sk-abcdefghijklmnopqrstuvwx",
      "sk_live_abcdefghijklmnop",
      "OPENAI_API_KEY=",
      "token: ",
      "password=",
      "\"api_key\": \"",
      "\"db_password\":\"",
      "alice@example.com",
      "bo@mail.example.cn",
      "a@b.co",
      "@",
      ".",
      "Bearer ",
      "basic ",
      "Basic dXNlcjpwYXNzd29yZA==",
      "apikey ",
      "abcdefghijklmnopqrstuvwxyz012",
      "AKIA",
      "ABCDEFGHIJKLMNOP",
      "\xE2\x84\xAA",  // KELVIN SIGN, a k to (?i)
      "ghp_abcdefghijklmnopqrstuvwxyz",
      "github_pat_",
      "xoxb-",
      "rk_test_",
      "AC0123456789abcdef0123456789ABCDEF",
      "glpat-",
      "AIzaSyA-abcdefghijklmnopqrstuvwxyz012",
      "hf_",
      "npm_",
      "pypi-",
      "SG.abcdefghijklmnop.",
      "123456789:",
      "eyJabcdefghijk.eyJabcdefghijk.abcdefghijk",
      "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----",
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
      "zq",
      "\"secret\":\"zq zq\"",
  };
  static const char* padding[] = {"a", " ", "x := \"y\" + f(z);\n", "-"};
  constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
  XorShift next{seed};
  int masked = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    size_t n = 1 + next() % 24;
    for (size_t i = 0; i < n; ++i) {
      text += pieces[next() % kPieces];
      if (next() % 16 == 0)
        for (size_t k = next() % 200; k > 0; --k) text += padding[next() % 4];
    }
    if (round % 50 == 0) text = std::string(next() % 3000, 'a') + text + std::string(next() % 3000, ' ');
    // Most texts are long enough that the looking around pays (a short one is scanned whole).
    if (round % 8 != 0) {
      std::string lead;
      for (size_t k = next() % 3000; lead.size() < k;) lead += padding[next() % 4];
      text = lead + text;
      while (text.size() < 2100) text += padding[next() % 4];
    }
    std::string fast = text, plain = text;
    bool fastChanged = MaskInPlace(fast), plainChanged = maskInPlaceRescanning(plain);
    EXPECT_EQ(fast, plain) << text;
    EXPECT_EQ(fastChanged, plainChanged) << text;
    if (fast != plain) break;
    masked += fastChanged;
  }
  return masked;
}

// MaskInPlace looks for rules only from where the first match of any rule begins, and after a
// change only around the changed bytes.
TEST(MaskValueOnly, LookingAroundChangesAgreesWithWholeScans) {
  EXPECT_GT(agreeWithWholeScans(4000, 0x9e3779b97f4a7c15ull), 2000);
}

// With user patterns the stages before them scan the whole text again; the rest look around.
TEST_F(GatewayHome, LookingAroundChangesWithUserPatternsAgreesWithWholeScans) {
  // k-\*{4} matches only what a secret rule made; \bzq\b makes a value long enough for the
  // assignment rules.
  WriteGatewayFile("mask_patterns.txt", "abcdefg\nx*\n(?i)kelvin\\w+\n^func\nZ$\nk-\\*{4}\n\\bzq\\b\n");
  ASSERT_TRUE(LoadUserMasks().has_value());
  ASSERT_EQ(maskSnapshot().user->patterns.size(), 7u);
  EXPECT_GT(agreeWithWholeScans(500, 0x243f6a8885a308d3ull), 250);
}

// The shortcut itself: texts cut and spliced at random places, so that rules start or stop
// matching across the changes; every built-in rule that matches after must be marked, and its
// first match must begin no earlier than lo says.
TEST(MaskValueOnly, RecheckAroundChangesMissesNoRule) {
  static const char* pieces[] = {
      "alice",
      "@",
      "example",
      ".com",
      ".c",
      "o",
      "_",
      "%",
      "+",
      "-",
      "¥",
      "￥",
      "cny",
      "rmb",
      "人民币",
      "total",
      "price",
      "amount",
      "金额",
      "金额：",
      "价格",
      "合计",
      "身份证",
      "证件号码",
      "卡号",
      "银行卡号",
      "账号",
      "：",
      ":",
      "=",
      " ",
      "   ",
      "\n",
      "\t",
      "\v",
      "1",
      "12",
      "1234",
      "5678",
      "13812345678",
      "+86",
      "86",
      "11010519491231002",
      "X",
      "x",
      "4111",
      "4111 1111 1111",
      "9",
      "0",
      "ab",
      "****",
      "\"",
      "'",
      "好",
      "sk-",
      "sk_",
      "abcdefghijklmnop",
      "ABCDEFGHIJ",
      "AKIA",
      "\xE2\x84\xAA",
      "\xC5\xBF",
      "ghp_",
      "github_pat_",
      "xoxp-",
      "rk_live_",
      "AC",
      "0123456789abcdef",
      "glpat-",
      "AIza",
      "hf_",
      "gsk_",
      "r8_",
      "pplx-",
      "npm_",
      "pypi-",
      "SG.",
      ".",
      "123456789:",
      "eyJ",
      "Bearer",
      "basic",
      "Token",
      "api-key",
      "apikey",
      "password",
      "_secret",
      "API_KEY",
      "\"token\"",
      "\": \"",
      "/",
      "-----BEGIN ",
      "-----END ",
      "RSA ",
      "PRIVATE KEY-----",
      // whole matches, for the changes to break
      "sk-abcdefghijklmnopqrst",
      "AKIAABCDEFGHIJKLMNOP",
      "ghp_abcdefghijklmnopqrstuvwxyz",
      "github_pat_abcdefghijklmnopqrstu",
      "xoxb-1234567890",
      "rk_live_abcdefghijklmnop",
      "AC0123456789abcdef0123456789abcdef",
      "glpat-abcdefghijklmnop",
      "AIzaabcdefghijklmnopqrstuvwxyz0123",
      "hf_abcdefghijklmnopqrst",
      "gsk_abcdefghijklmnopqrst",
      "r8_abcdefghijklmnopqrst",
      "pplx-abcdefghijklmnopqrst",
      "npm_abcdefghijklmnopqrst",
      "pypi-abcdefghijklmnopqrst",
      "SG.abcdefghijklmnop.abcdefghijklmnop",
      "123456789:abcdefghijklmnopqrstuvwxyz0123",
      "eyJabcdefghij.eyJabcdefghij.abcdefghij",
      "Bearer abcdefghijklmnopqrst",
      "basic dXNlcjpwYXNz",
      "token abcdefghijklmnopqrst",
      "-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----",
      "\"password\": \"hunter22\"",
      "api_key=abcdef12",
      "alice@example.com",
      "110101199003071234",
      "+86 13812345678",
      "6222 0212 3456 7890",
      "¥ 12.5",
      "price: 1999",
      "卡号：12345678",
  };
  constexpr size_t kPieces = sizeof pieces / sizeof pieces[0];
  auto patterns = BuiltinMaskPatterns();
  std::vector<std::unique_ptr<RE2>> res;
  for (auto p : patterns) res.push_back(CompileMaskPattern(p));
  RE2::Set set(MaskPatternOptions(), RE2::UNANCHORED);
  for (auto p : patterns) ASSERT_GE(set.Add(re2::StringPiece(p.data(), p.size()), nullptr), 0);
  ASSERT_TRUE(set.Compile());
  // Where the first match of each rule in t begins, or npos.
  auto firstMatches = [&](std::string_view t) {
    std::vector<size_t> at(patterns.size(), std::string_view::npos);
    std::vector<int> hits;
    set.Match(t, &hits);
    for (int k : hits) {
      re2::StringPiece m;
      if (res[k]->Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) at[k] = static_cast<size_t>(m.data() - t.data());
    }
    return at;
  };
  XorShift next{0x2545f4914f6cdd1dull};
  auto text = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += pieces[next() % kPieces];
    return t;
  };
  // Padding that few rules read as part of a match, so that most windows stay small (and long
  // enough that looking around costs less than a whole scan).
  auto pad = [&](size_t n) {
    std::string t;
    while (t.size() < n) t += "|\" ";
    return t;
  };
  // A change next to a match whose letters lie beyond ASCII: the rules that ignore case read
  // KELVIN SIGN as k and LONG S as s.
  const struct {
    size_t rule;
    std::string before, after;
  } folded[] = {
      {0,
       "AKIA\xE2\x84\xAA"
       "ABCDEFGHIJKLMN!",
       "AKIA\xE2\x84\xAA"
       "ABCDEFGHIJKLMNO!"},
      {18,
       "Bearer \xC5\xBF"
       "abcdefghijklmnopqr!",
       "Bearer \xC5\xBF"
       "abcdefghijklmnopqrs!"},
  };
  for (const auto& c : folded) {
    std::string before = pad(4000) + c.before + pad(4000), after = pad(4000) + c.after + pad(4000);
    ASSERT_FALSE(RE2::PartialMatch(before, *res[c.rule]));
    ASSERT_TRUE(RE2::PartialMatch(after, *res[c.rule]));
    size_t at = after.find('!') - 1;
    std::vector<char> flags(patterns.size(), 0);
    std::vector<size_t> lo(patterns.size(), before.size());
    ASSERT_TRUE(recheckBuiltin(after, {{at, at + 1}}, c.rule, flags, lo));
    EXPECT_TRUE(flags[c.rule]) << c.rule;
    EXPECT_LE(lo[c.rule], after.find(c.after.substr(0, 4))) << c.rule;
  }

  int windowed = 0;
  std::vector<int> newlyMarked(patterns.size());
  for (int round = 0; round < 6000; ++round) {
    // after first, then before: after with one to three stretches of it (changes, left to
    // right, in the middle where the pieces are) put back as other pieces.
    std::string after = pad(6000 + next() % 500);
    size_t middle = after.size() - 8;
    after += text(1 + next() % 8);
    size_t hi = after.size() + 8;
    after += pad(6000 + next() % 500);
    std::vector<MaskChange> changes;
    std::string before;
    size_t kept = 0;
    for (size_t n = 1 + next() % 3, i = 0; i < n && kept < hi; ++i) {
      size_t at = std::max(kept, middle);
      at += next() % (hi - at + 1);
      size_t end = std::min(hi, at + static_cast<size_t>(next() % 12));
      changes.push_back({at, end});
      before += after.substr(kept, at - kept) + text(next() % 3);
      kept = end;
    }
    before += after.substr(kept);
    size_t from = round % 2 ? 0 : next() % patterns.size();
    std::vector<char> flags(patterns.size(), 0);
    std::vector<size_t> lo(patterns.size(), before.size());
    auto was = firstMatches(before);
    for (size_t k = 0; k < patterns.size(); ++k)
      if (was[k] != std::string_view::npos) {
        flags[k] = 1;
        lo[k] = was[k];
      }
    if (!recheckBuiltin(after, changes, from, flags, lo)) continue;
    ++windowed;
    auto now = firstMatches(after);
    for (size_t k = from; k < patterns.size(); ++k) {
      bool matched = was[k] != std::string_view::npos;
      ASSERT_TRUE(!matched || flags[k]) << k;
      size_t f = now[k];
      if (f == std::string_view::npos) continue;
      ASSERT_TRUE(flags[k]) << "rule " << k << " missed\nbefore: " << before << "\nafter: " << after;
      ASSERT_LE(lo[k], f) << "rule " << k << "\nbefore: " << before << "\nafter: " << after;
      newlyMarked[k] += !matched;
    }
  }
  EXPECT_GT(windowed, 3000);
  // Changes that make each rule match are among them.
  for (size_t k = 0; k < patterns.size(); ++k) EXPECT_GT(newlyMarked[k], 0) << "rule " << k;
}

}  // namespace
}  // namespace varnox::gateway
