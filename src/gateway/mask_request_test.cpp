#include "gateway/mask_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <numeric>
#include <random>

#include "base/encoding.h"
#include "base/utf8.h"
#include "gateway/gateway_test_util.h"
#include "gateway/mediatype.h"
#include "gateway/multipart.h"
#include "gateway/query.h"

namespace varnox::gateway {
namespace {

using testing::RunPython;

std::string bodyOf(std::string_view ct, std::string_view body) {
  auto r = sanitizeBody(ct, body);
  EXPECT_TRUE(r.has_value()) << body << ": " << (r ? "" : r.error().message());
  return r ? r->body : std::string();
}

std::string errorOf(std::string_view ct, std::string_view body) {
  auto r = sanitizeBody(ct, body);
  EXPECT_FALSE(r.has_value()) << body;
  return r ? std::string() : r.error().message();
}

TEST(SanitizeBody, JSONKeepsLiteralsSortsAndMasks) {
  EXPECT_EQ(
      bodyOf(
          "application/json",
          R"({"password":"hunter22", "max_tokens":5,"n":1.0,"note":"key sk-abcdefghijklmnopqrst","big":12345678901234567890})"),
      R"({"big":12345678901234567890,"max_tokens":5,"n":1.0,"note":"key sk-****","password":"****"})");
  // A tool schema keeps its parameters; a value under such a name is still masked.
  const std::string schema = R"({"tools":[{"input_schema":{"properties":{"password":{"type":"string"}}}}]})";
  EXPECT_EQ(bodyOf("application/json", schema), schema);
  EXPECT_EQ(bodyOf("application/json", R"({"properties":{"password":"hunter22","token":[1]}})"),
            R"({"properties":{"password":"****","token":"****"}})");
  EXPECT_EQ(
      bodyOf("application/json",
             R"({"access_token":{"a":1},"author":"me","input_tokens":3,"tokenizer":"x","z":[true,null,-0.5e10]})"),
      R"({"access_token":"****","author":"****","input_tokens":3,"tokenizer":"****","z":[true,null,-0.5e10]})");
  // Escapes come back in the standard short form; <, > and & stay as they are.
  EXPECT_EQ(bodyOf("application/json", R"(["\u003ca\u0026b\u003e","\u00e9\ud83d\ude00","\u2028","\/"])"),
            "[\"<a&b>\",\"é😀\",\"\\u2028\",\"/\"]");
  EXPECT_EQ(bodyOf("application/json", R"({"a":1,"a":2})"), R"({"a":2})");
}

// The reader copies plain runs sixteen bytes at a time: strings with escapes, non-ASCII and
// invalid bytes at every offset decode as the library decodes them (invalid bytes as U+FFFD).
TEST(SanitizeBody, StringsReadAsTheLibraryReadsThem) {
  const std::string pieces[] = {"abcdefghijklmnopqrstuvwxyz0123456789",
                                "\\n",
                                "\\\"",
                                "\\\\",
                                "\\u00e9",
                                "\\ud83d\\ude00",
                                "\\ud800",
                                "\xe4\xb8\xad",
                                "\xff",
                                " ",
                                "<&>",
                                "\\/"};
  std::srand(11);
  for (int n = 0; n < 2000; ++n) {
    std::string lit = "\"";
    int parts = std::rand() % 10;
    for (int k = 0; k < parts; ++k) {
      const std::string& p = pieces[static_cast<size_t>(std::rand()) % std::size(pieces)];
      lit += p[0] == 'a' ? p.substr(0, static_cast<size_t>(std::rand()) % (p.size() + 1)) : p;
    }
    lit += "\"";
    JsonReader r(lit);
    auto got = r.ReadString();
    ASSERT_TRUE(got) << lit;
    auto want = nlohmann::json::parse(utf8::Valid(lit) ? lit : std::string("\"\""), nullptr, false);
    if (utf8::Valid(lit) && lit.find("\\ud800") == std::string::npos) {
      ASSERT_EQ(*got, want.get<std::string>()) << lit;
    }
    ASSERT_EQ(JsonReader(JsonString(*got)).ReadString().value(), *got) << lit;
  }
}

// The encoder as it was: each object's order in a vector, by std::stable_sort.
void appendJsonBefore(std::string& out, const JsonValue& v) {
  switch (v.kind) {
    case JsonValue::Kind::Array:
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out.push_back(',');
        appendJsonBefore(out, v.items[i]);
      }
      out.push_back(']');
      return;
    case JsonValue::Kind::Object: {
      std::vector<size_t> order(v.members.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return v.members[a].first < v.members[b].first; });
      out.push_back('{');
      bool first = true;
      for (size_t k = 0; k < order.size(); ++k) {
        if (k + 1 < order.size() && v.members[order[k + 1]].first == v.members[order[k]].first) continue;
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, v.members[order[k]].first);
        out.push_back(':');
        appendJsonBefore(out, v.members[order[k]].second);
      }
      out.push_back('}');
      return;
    }
    default:
      AppendJson(out, v);
  }
}

// Objects of 0 to 40 members (the stack-sorted sizes and beyond), names drawn from a few so
// that repeats are common (of a repeated name the last member counts), nested.
TEST(SanitizeBody, EncoderAgreesWithTheStableSortOne) {
  std::mt19937 rng(17);
  const char* names[] = {"a", "b", "ab", "", "model", "system", "b", "tools", "\u00e9", "z"};
  std::function<std::string(int)> gen = [&](int depth) -> std::string {
    int pick = depth > 3 ? 0 : static_cast<int>(rng() % 3);
    if (pick == 0) return std::to_string(rng() % 1000);
    if (pick == 1) {
      std::string a = "[";
      for (size_t i = 0, n = rng() % 5; i < n; ++i) a += (i ? "," : "") + gen(depth + 1);
      return a + "]";
    }
    std::string o = "{";
    size_t n = rng() % 4 == 0 ? rng() % 41 : rng() % 8;
    for (size_t i = 0; i < n; ++i)
      o += std::string(i ? "," : "") + "\"" + names[rng() % std::size(names)] + std::to_string(rng() % 3) +
           "\":" + gen(depth + 1);
    return o + "}";
  };
  for (int i = 0; i < 2000; ++i) {
    std::string text = gen(0);
    auto v = JsonReader(text).ReadValue();
    ASSERT_TRUE(v.has_value()) << text;
    std::string before;
    appendJsonBefore(before, *v);
    ASSERT_EQ(EncodeJson(*v), before) << text;
  }
}

TEST(SanitizeBody, ByContentType) {
  struct Case {
    std::string ct, body, want;
  };
  const std::vector<Case> ok = {
      {"application/octet-stream", "", ""},  // empty bodies pass whatever their type
      {"", "  [1, 2]", "[1,2]"},
      {"application/problem+json; charset=utf-8", R"({"secret":1})", R"({"secret":"****"})"},
      {"@@bad type", R"({"k":"v"})", R"({"k":"v"})"},
      {"Text/Plain", "Bearer abcdefghijklmnopqrstuvwxyz", "Bearer ****"},
      {"application/x-www-form-urlencoded", "password=a&password=b&x=1+2",
       "password=%2A%2A%2A%2A&password=%2A%2A%2A%2A&x=1+2"},
  };
  for (const auto& c : ok) EXPECT_EQ(bodyOf(c.ct, c.body), c.want) << c.ct << " " << c.body;

  EXPECT_EQ(errorOf("application/octet-stream", "[1]"),
            "unsupported content-type for masked body: \"application/octet-stream\"");
  EXPECT_EQ(errorOf("@@bad type", "hello"), "missing content-type and body is not JSON");
  EXPECT_EQ(errorOf("", "hello"), "missing content-type and body is not JSON");
  EXPECT_EQ(errorOf("application/json", R"({"a":1} {"b":2})"), "JSON 后存在多条文档/垃圾，拒绝变形");
  EXPECT_EQ(errorOf("application/json", R"({"a":1} word)"), "JSON 尾部存在非空白内容，拒绝变形");
  EXPECT_EQ(errorOf("application/json", R"({"a":)"), "畸形 JSON 无法安全变形: unexpected end of JSON input");
  EXPECT_EQ(errorOf("application/json", "{\"a\":\"x\ny\"}").rfind("畸形 JSON 无法安全变形: invalid character", 0), 0u);
}

TEST(SanitizeBody, NestingLimit) {
  std::string ok = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_EQ(bodyOf("application/json", ok), ok);
  std::string deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(errorOf("application/json", deep), "畸形 JSON 无法安全变形: exceeded max depth");
  std::string deepObj;
  for (int i = 0; i < 20000; ++i) deepObj += "{\"a\":";
  EXPECT_EQ(errorOf("", deepObj), "畸形 JSON 无法安全变形: exceeded max depth");
}

TEST(SensitiveKey, Names) {
  struct Case {
    const char* name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"max_tokens", false},
      {"input_tokens", false},
      {"budget_tokens", false},
      {"prompt_tokens_count", false},
      {"cache_read_input_tokens", false},
      {"model", false},
      {"token", true},
      {"tokens", true},
      {"access_token", true},
      {"id_token", true},
      {"refresh_tokens", true},
      {"tokenizer", true},
      {"Max-Tokens", true},
      {"author", true},
      {"Authorization", true},
      {"password", true},
      {"x_api_key", true},
      {"private_key", true},
      {"credentials", true},
      {"user_token_count", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sensitiveKey(c.name), c.want) << c.name;
}

TEST(MaskForm, Fields) {
  EXPECT_EQ(maskFormBody("b=2&a=sk-abcdefghijklmnopqrst&=x&+=y"), "a=sk-%2A%2A%2A%2A&b=2&field=x&field=y");
  EXPECT_EQ(maskFormBody("user_password=one&user_password=two"),
            "user_password=%2A%2A%2A%2A&user_password=%2A%2A%2A%2A");
  // Does not parse: masked as one text.
  EXPECT_EQ(maskFormBody("a=1;token abcdefghijklmnopqrstuvwxyz"), "a=1;token ****");
}

TEST(MaskQuery, Pairs) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"password=hunter22", "password=hunter22"},  // names are not tested
      {"q=sk-abcdefghijklmnopqrst&a=1", "a=1&q=sk-%2A%2A%2A%2A"},
      {"=v", "q=v"},
      {"x=a+b%20c", "x=a+b+c"},
      // Not pairs: masked as one decoded text and encoded again.
      {"a=1;b=sk-abcdefghijklmnopqrst", "a=1;b=sk-%2A%2A%2A%2A"},
      {"%0D%0AHost:x;y", "%0D%0AHost%3Ax;y"},
      {"bad%zz;6222 0212 3456 7890", "bad%25zz;%2A%2A%2A%2A+%2A%2A%2A%2A+%2A%2A%2A%2A+7890"},
  };
  for (const auto& c : cases) {
    std::string got = maskRawQuery(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.find_first_of(" \r\n"), std::string::npos) << c.in;
  }
}

TEST(MaskHeader, Values) {
  EXPECT_EQ(maskHeaderValue("Bearer%20sk-abcdefghijklmnopqrst%0D%0AX: 1"), "Bearer sk-****%0D%0AX: 1");
  EXPECT_EQ(maskHeaderValue("Bearer%20sk-abcdefghijklmnopqrst"), "Bearer sk-****");
  EXPECT_EQ(maskHeaderValue("a%20b+c"), "a%20b+c");  // nothing to mask: still encoded
  EXPECT_EQ(maskHeaderValue("Bearer abcdefghijklmnopqrstuvwxyz"), "Bearer ****");
  EXPECT_EQ(maskHeaderValue("100%"), "100%");
}

TEST(MediaType, Parse) {
  auto mt = ParseMediaType(R"( Multipart/Form-Data ; Boundary="a b\"c" ; charset=utf-8)");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/form-data");
  EXPECT_EQ(mt->params.at("boundary"), "a b\"c");
  EXPECT_EQ(mt->params.at("charset"), "utf-8");
  EXPECT_TRUE(ParseMediaType("text/plain;"));
  for (const char* bad :
       {"", "/x", "text/", "text/plain; a", "text/plain; a=1; a=2", "text/plain; a=\"x", "text/plain junk", "a@b/c"})
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
}

// Parsing and encoding agree with Python's urllib.parse.
TEST(Query, MatchesPythonURLLib) {
  const std::vector<std::string> queries = {
      "a=1&b=2",
      "b=2&a=1&a=0",
      "x",
      "x=",
      "=y",
      "a=%41%42+c",
      "k%20=v%2B&&m=%E4%BD%A0",
      "z=~-._&y=!*'()",
      "a=%ff%00",
      "same=1&same=2&other=3&same=4",
      "%3D=%26",
  };
  std::string input;
  for (const auto& q : queries) input += HexEncode(q) + "\n";
  std::string py = RunPython(R"(
import sys, urllib.parse as u
for line in sys.stdin.read().split():
    q = bytes.fromhex(line).decode('latin-1')
    pairs = u.parse_qsl(q, keep_blank_values=True, encoding='latin-1')
    pairs.sort(key=lambda kv: kv[0].encode('latin-1'))
    print(u.urlencode(pairs, encoding='latin-1').encode('latin-1').hex())
)",
                             input);
  std::istringstream lines(py);
  for (const auto& q : queries) {
    std::string hex;
    ASSERT_TRUE(std::getline(lines, hex)) << q;
    auto parsed = ParseQuery(q);
    ASSERT_TRUE(parsed) << q;
    EXPECT_EQ(EncodeQuery(*parsed), *HexDecode(hex)) << q;
  }
  EXPECT_FALSE(ParseQuery("a=1;b=2"));
  EXPECT_FALSE(ParseQuery("a=%zz"));
  EXPECT_FALSE(ParseQuery("a=%4"));
}

std::string multipartBody(const std::string& boundary, const std::string& png) {
  return "preamble\r\n"
         "--" +
         boundary +
         "\r\n"
         "Content-Type: image/png\r\n"
         "Content-Disposition: attachment; filename=\"a.png\"\r\n"
         "Content-Length: 999\r\n"
         "\r\n" +
         png +
         "\r\n"
         "--" +
         boundary +
         "\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "my key sk-abcdefghijklmnopqrst\r\n"
         "--" +
         boundary +
         "\r\n"
         "content-type: application/json\r\n"
         "\r\n"
         "{\"token\":\"abc\",\"b\":1.50}\r\n"
         "--" +
         boundary +
         "\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "soft =\r\nbreak sk-abcdefghij=\r\nklmnopqrst =3D end\r\n"
         "--" +
         boundary +
         "--\r\n"
         "epilogue";
}

TEST(MaskMultipart, RebuiltAsFormDataAndReadByPythonEmail) {
  std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "--b0undar\r\n-" + std::string(200, '\xff');
  std::string body = multipartBody("b0undary", png);
  auto r = sanitizeBody("multipart/mixed; boundary=\"b0undary\"", body);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->contentType.starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(r->body.find("b0undary"), std::string::npos);

  std::string py = RunPython(R"(
import sys, email
from email import policy
ct, body = sys.stdin.buffer.read().split(b'\n', 1)
msg = email.message_from_bytes(b'Content-Type: ' + ct + b'\r\nMIME-Version: 1.0\r\n\r\n' + body,
                               policy=policy.HTTP)
assert msg.is_multipart()
for part in msg.iter_parts():
    print(part.get_content_type(), part.get('Content-Length', '-'),
          part.get('Content-Transfer-Encoding', '-'), part.get_payload(decode=True).hex())
)",
                             r->contentType + "\n" + r->body);
  std::string want = "image/png - - " + HexEncode(png) + "\n" + "text/plain - - " + HexEncode("my key sk-****") + "\n" +
                     "application/json - - " + HexEncode(R"({"b":1.50,"token":"****"})") + "\n" + "text/plain - - " +
                     HexEncode("soft break sk-**** = end") + "\n";
  EXPECT_EQ(py, want);
}

TEST(MaskMultipart, Refusals) {
  const std::string big(kMaxMultipartPart + 1, 'a');
  struct Case {
    std::string ct, body, want;
  };
  const std::vector<Case> cases = {
      {"multipart/form-data", "x", "multipart boundary 缺失"},
      {"multipart/form-data; boundary=\"\"", "x", "multipart boundary 缺失"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Encoding: gzip\r\n\r\nxx\r\n--b--\r\n",
       "multipart part 级 Content-Encoding \"gzip\" 不支持（无法保证变形生效）"},
      {"multipart/form-data; boundary=b", "--b\r\n\r\n" + big + "\r\n--b--\r\n", "multipart part 超过上限"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Type: te xt\r\n\r\nxx\r\n--b--\r\n",
       "multipart part Content-Type 非法: \"te xt\""},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Type: application/json\r\n\r\n{\r\n--b--\r\n",
       "畸形 JSON 无法安全变形: unexpected end of JSON input"},
      {"multipart/form-data; boundary=b", "--b\r\n\r\nno end", "multipart part 读取失败: unexpected EOF"},
      {"multipart/form-data; boundary=b", "nothing here", "multipart 解析失败: multipart: NextPart: EOF"},
      {"multipart/form-data; boundary=b", "--b\r\nBad Header\r\n\r\nx\r\n--b--",
       "multipart 解析失败: multipart: NextPart: malformed MIME header line"},
      {"multipart/form-data; boundary=b", "--b\r\nX: a\rb\r\n\r\nx\r\n--b--",
       "multipart 解析失败: multipart: NextPart: malformed MIME header line"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.ct, c.body), c.want) << c.body.substr(0, 60);
  // identity encoding and an empty content pass; a body with no parts gives an empty one
  EXPECT_TRUE(sanitizeBody("multipart/form-data; boundary=b", "--b\r\nContent-Encoding: Identity\r\n\r\n--b--\r\n")
                  .has_value());
  auto none = sanitizeBody("multipart/form-data; boundary=b", "--b--\r\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->body, "--" + none->contentType.substr(none->contentType.find('=') + 1) + "--\r\n");
}

}  // namespace
}  // namespace varnox::gateway
