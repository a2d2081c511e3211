#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/strfmt.h"
#include "base/timefmt.h"
#include "base/utf8.h"

namespace varnox {
namespace {

TEST(Encoding, RoundTripsAndRejects) {
  struct Case {
    std::string in, b64, b64url, hex;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "66"},
      {"fo", "Zm8=", "Zm8", "666f"},
      {"foo", "Zm9v", "Zm9v", "666f6f"},
      {std::string("\xfb\xff", 2), "+/8=", "-_8", "fbff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.b64);
    EXPECT_EQ(Base64URLEncode(c.in), c.b64url);
    EXPECT_EQ(HexEncode(c.in), c.hex);
    EXPECT_EQ(Base64Decode(c.b64).value(), c.in);
    EXPECT_EQ(Base64URLDecode(c.b64url).value(), c.in);
    EXPECT_EQ(HexDecode(c.hex).value(), c.in);
  }
  for (const char* bad : {"Zg=", "Z", "Zm9v!", "Zh=="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_FALSE(Base64URLDecode("Zg=="));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(TimeFormat, UTCFormsAndParse) {
  auto t = ParseRFC3339("2026-03-04T05:06:07.120000000Z").value();
  EXPECT_EQ(RFC3339NanoUTC(t), "2026-03-04T05:06:07.12Z");
  EXPECT_EQ(RFC3339UTC(t), "2026-03-04T05:06:07Z");
  EXPECT_EQ(StampUTC(t), "20260304-050607");
  EXPECT_EQ(StampUTCMillis(t), "20260304-050607.120");
  EXPECT_EQ(RFC3339NanoUTC(ParseRFC3339("2026-03-04T05:06:07Z").value()), "2026-03-04T05:06:07Z");
  EXPECT_EQ(RFC3339NanoUTC(ParseRFC3339("2026-03-04T13:06:07.000000001+08:00").value()),
            "2026-03-04T05:06:07.000000001Z");
  EXPECT_EQ(ParseStampUTC("20260304-050607.120").value(), t);
  EXPECT_FALSE(ParseRFC3339("2026-13-04T05:06:07Z"));
  EXPECT_FALSE(ParseRFC3339("2026-03-04 05:06:07Z"));
  EXPECT_FALSE(ParseStampUTC("20260304050607"));
}

// The UTC form as it was written through fmt, against the one written digit by digit, over
// two centuries around 1970 and every fraction length.
TEST(TimeFormat, NanoUTCAgreesWithTheFormatted) {
  using namespace std::chrono;
  auto formatted = [](TimePoint t) {
    auto secs = floor<seconds>(t);
    int64_t ns = (t - secs).count();
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss<seconds> hms{secs - days};
    std::string frac;
    if (ns != 0) {
      frac = fmt::format(".{:09d}", ns);
      while (frac.back() == '0') frac.pop_back();
    }
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(), frac);
  };
  std::mt19937_64 rng(17);
  for (int i = 0; i < 20000; ++i) {
    int64_t ns = static_cast<int64_t>(rng() >> 1) * (rng() & 1 ? 1 : -1);     // years 1824 to 2116
    if (i % 4 == 1) ns -= ns % 1000000000;                                    // whole seconds
    if (i % 4 == 2) ns -= ns % static_cast<int64_t>(1 + rng() % 1000000000);  // a shorter fraction
    TimePoint t{nanoseconds(ns)};
    ASSERT_EQ(RFC3339NanoUTC(t), formatted(t)) << ns;
  }
  EXPECT_EQ(RFC3339NanoUTC(TimePoint{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(RFC3339NanoUTC(TimePoint{nanoseconds(-1)}), "1969-12-31T23:59:59.999999999Z");
}

TEST(TimeFormat, NanoLocalCarriesZoneAndFraction) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto t = ParseRFC3339("2026-03-04T05:06:07.1234Z").value();
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(RFC3339NanoLocal(t), "2026-03-04T13:06:07.1234+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(RFC3339NanoLocal(t), "2026-03-04T05:06:07.1234Z");
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_EQ(ParseRFC3339(RFC3339NanoLocal(t)).value(), t);
}

TEST(JsonWriter, RecordAndCompactForms) {
  Json rec;
  rec["z"] = 1;
  rec["a"] = Json::array({"x<y>&z", 2.5});
  rec["m"] = Json::object();
  rec["e"] = Json::array();
  EXPECT_EQ(
      JsonRecord(rec),
      "{\n  \"z\": 1,\n  \"a\": [\n    \"x\\u003cy\\u003e\\u0026z\",\n    2.5\n  ],\n  \"m\": {},\n  \"e\": []\n}");
  EXPECT_EQ(WriteJson(rec, {.indent = false, .sort_keys = true}),
            "{\"a\":[\"x\\u003cy\\u003e\\u0026z\",2.5],\"e\":[],\"m\":{},\"z\":1}");
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json(std::string("a\x01\n\t\"\\")), "\"a\\u0001\\n\\t\\\"\\\\\""},
      {Json(std::string("bad\xff") + "\xe2\x80\xa8"), "\"bad\xEF\xBF\xBD\\u2028\""},
      {Json(1.0), "1"},
      {Json(1e21), "1e+21"},
      {Json(0.0000001), "1e-7"},
      {Json(123456.789), "123456.789"},
      {Json(-5), "-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonCompact(c.in), c.want);
  auto bad = ParseJson("{", "vault: ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("vault: ", 0), 0u);
  // Bytes after the value are damage, also behind a NUL byte (where the reader would stop).
  for (std::string text :
       {std::string("{} x"), std::string("{}{}"), std::string("{\"a\":1}\0garbage", 16), std::string("[]\0", 3)})
    EXPECT_FALSE(ParseJson(text)) << text;
  EXPECT_TRUE(ParseJson("{}\n"));
}

// The escaper copies plain runs sixteen bytes at a time; it must write exactly what a byte
// at a time writes, whatever the run lengths and where the special bytes fall.
TEST(JsonWriter, QuoteAgreesWithByteAtATime) {
  auto reference = [](std::string_view s, bool html) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          case '\b':
            out += "\\b";
            break;
          case '\f':
            out += "\\f";
            break;
          default:
            if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
              out += "\\u00";
              out += hex[c >> 4];
              out += hex[c & 15];
            } else {
              out += static_cast<char>(c);
            }
        }
        ++i;
        continue;
      }
      size_t sz;
      char32_t r = utf8::Decode(s, i, &sz);
      if (r == utf8::kRuneError && sz == 1)
        out += "\xEF\xBF\xBD";
      else if (r == 0x2028 || r == 0x2029)
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      else
        out.append(s.substr(i, sz));
      i += sz;
    }
    return out + "\"";
  };
  const std::string pieces[] = {"a",
                                "abcdefghijklmnopqrstuvwxyz0123456789",
                                " ",
                                "\"",
                                "\\",
                                "\n",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "<",
                                ">",
                                "&",
                                "\xe4\xb8\xad",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xff",
                                "\xc3",
                                "\xf0\x9f\x98\x80",
                                std::string(1, '\0')};
  std::srand(7);
  for (int n = 0; n < 3000; ++n) {
    std::string s;
    int parts = std::rand() % 12;
    for (int k = 0; k < parts; ++k) {
      const std::string& p = pieces[static_cast<size_t>(std::rand()) % std::size(pieces)];
      s += p.size() > 1 && p[0] == 'a' ? p.substr(0, static_cast<size_t>(std::rand()) % (p.size() + 1)) : p;
    }
    for (bool html : {false, true}) ASSERT_EQ(JsonQuote(s, html), reference(s, html)) << s;
  }
}

// Equal as trees and also in every number's kind and every object's member order.
bool SameTree(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !SameTree(i.value(), j.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!SameTree(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// ParseJson gives the library's own reading of t: the same tree (number kinds and member
// order included) or the same error text.
void ExpectLibraryReading(const std::string& t) {
  auto got = ParseJson(t, "area: ");
  std::optional<Json> want;
  std::string wantErr;
  try {
    want = Json::parse(t);
  } catch (const std::exception& e) {
    wantErr = std::string("area: ") + e.what();
  }
  if (!want) {
    ASSERT_FALSE(got) << t;
    EXPECT_EQ(got.error().message(), wantErr) << t;
    return;
  }
  ASSERT_TRUE(got) << t << ": " << got.error().message();
  EXPECT_TRUE(SameTree(*got, *want)) << t << "\n" << JsonRecord(*got) << "\n" << JsonRecord(*want);
}

// The reader builds its tree itself (linear in the members); it must give exactly the tree
// and the errors of the library's own builder, repeated keys included.
TEST(JsonReader, AgreesWithLibraryBuilder) {
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += Sprintf("\"k%d\": %d, ", i % 25, i);  // repeats past the index size
  big += "\"end\": [1, {\"x\": null, \"x\": true}]}";
  const std::string texts[] = {
      "{}",
      "[]",
      "0",
      "-1.5e3",
      "\"s\\u00e9\"",
      "18446744073709551615",
      "null",
      "{\"b\": 1, \"a\": {\"c\": [1, 2, {\"d\": \"e\"}]}, \"b\": 2}",
      "[[[]], {\"\": {}}, 1e400]",
      big,
      // errors: the same messages
      "{",
      "{\"a\" 1}",
      "[1,]",
      "{} x",
      "\"\\x\"",
      "{\"a\":1,}",
      "",
  };
  for (const auto& t : texts) ExpectLibraryReading(t);
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}, {"a/<x>", "3"}};
  Json old = Json::object();
  for (const auto& [k, v] : m) old[k] = v;
  EXPECT_EQ(JsonRecord(JsonStringMap(m)), JsonRecord(old));
  EXPECT_EQ(JsonRecord(JsonStringMap({})), "{}");
}

// Texts of the forms the quick reader takes and of the forms it leaves to the library
// (fractions, \u escapes, bad UTF-8, control bytes, leading zeros, long integers), whole
// and with a byte cut out or changed: the tree, number kinds, member order and error text
// are the library's every time.
TEST(JsonReader, QuickFormsAgreeWithLibrary) {
  std::mt19937 rnd(20261226);
  auto pick = [&](size_t n) { return static_cast<size_t>(rnd() % n); };
  const std::vector<std::string> bits = {"a",
                                         "mod0/sub1/f00001.dat",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\n",
                                         "\\t",
                                         "\\b",
                                         "\\f",
                                         "\\r",
                                         "\\u00e9",
                                         "\\ud83d\\ude00",
                                         "\\u00E9",
                                         "\\u0000",
                                         "\\u2028",
                                         "\\uD83D",
                                         "\\udc00x",
                                         "\\ud83d\\u0041",
                                         "\\u12",
                                         "\\u003c",
                                         "\xe4\xb8\xad",
                                         "\xf0\x9f\x98\x80",
                                         "\xed\x9f\xbf",
                                         "\xed\xa0\x80",
                                         "\xc0\xaf",
                                         "\xff",
                                         "\x7f",
                                         "\x01",
                                         "<&>",
                                         " "};
  const std::vector<std::string> numbers = {"0",  "-0",  "7",    "-12", "123456789012345678",   "1234567890123456789",
                                            "01", "1.5", "-2e3", "1E2", "18446744073709551616", "-"};
  const std::vector<std::string> space = {"", " ", "\n  ", "\t", "\r\n"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    std::string ws = space[pick(space.size())];
    switch (depth > 3 ? pick(4) : pick(6)) {
      case 0: {
        std::string s = "\"";
        for (size_t k = pick(4); k > 0; --k) s += bits[pick(bits.size())];
        return ws + s + "\"";
      }
      case 1:
        return ws + numbers[pick(numbers.size())];
      case 2:
        return ws + std::vector<std::string>{"true", "false", "null"}[pick(3)];
      case 3:
        return ws + "\"" + HexEncode(std::string(1, static_cast<char>(pick(256)))) + "\"";
      case 4: {
        std::string a = ws + "[";
        for (size_t k = pick(5); k > 0; --k) a += value(depth + 1) + (k > 1 ? "," : "");
        return a + space[pick(space.size())] + "]";
      }
      default: {
        std::string o = ws + "{";
        size_t n = pick(3) == 0 ? 20 + pick(30) : pick(5);  // past the key index size at times
        for (size_t k = n; k > 0; --k)
          o += Sprintf("\"k%d\"%s:%s", static_cast<int64_t>(pick(n + 2)), space[pick(space.size())], value(depth + 1)) +
               (k > 1 ? "," : "");
        return o + "}";
      }
    }
  };
  for (int n = 0; n < 3000; ++n) {
    std::string t = value(0);
    if (n % 3 == 1 && !t.empty()) t.erase(pick(t.size()), 1);
    if (n % 3 == 2 && !t.empty()) t[pick(t.size())] = std::string_view("{}[],:\"\\ 0x-")[pick(12)];
    ExpectLibraryReading(t);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SecretBytes, MovesAndWipes) {
  SecretBytes a(std::string_view("key-material"));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.view(), "key-material");
  b.resize(3);
  EXPECT_EQ(b.view(), "key");
  b.clear();
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace varnox
