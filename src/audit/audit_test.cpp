#include "audit/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>

#include "audit/internal.h"
#include "audit/test_util.h"
#include "base/utf8.h"

namespace varnox::audit {
namespace {

using testing::StreamTest;

mode_t ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

Json LineJson(const std::string& line) { return Json::parse(line); }

TEST(Canonical, Encoding) {
  struct Case {
    const char* name;
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {"sorted keys, compact", Json{{"b", 1}, {"a", Json::array({true, nullptr, "x"})}},
       R"({"a":[true,null,"x"],"b":1})"},
      {"nested objects sorted", Json{{"z", Json{{"y", 1}, {"x", 2}}}, {"B", 0}}, R"({"B":0,"z":{"x":2,"y":1}})"},
      {"html-safe", Json{{"s", "<a&b>"}}, R"({"s":"\u003ca\u0026b\u003e"})"},
      {"quote, backslash, controls", Json{{"s", "\"\\\n\r\t\b\f\x01\x1f"}}, R"({"s":"\"\\\n\r\t\b\f\u0001\u001f"})"},
      {"line separators", Json{{"s", "a\u2028b\u2029c"}}, R"({"s":"a\u2028b\u2029c"})"},
      {"non-ASCII raw", Json{{"s", "审计 é 😀"}}, "{\"s\":\"审计 é 😀\"}"},
      {"invalid UTF-8 raw U+FFFD",
       Json{{"s", std::string("a\xff"
                              "b\xc3")}},
       "{\"s\":\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\"}"},
      {"invalid UTF-8 in a key", Json{{std::string("k\xfe"), 1}}, "{\"k\xEF\xBF\xBD\":1}"},
      {"integers", Json{{"n", -42}, {"u", uint64_t{9007199254740992}}}, R"({"n":-42,"u":9007199254740992})"},
      {"floats", Json{{"a", 1.5}, {"b", 1e21}, {"c", 1e-7}, {"d", 100.0}, {"e", -0.0}},
       R"({"a":1.5,"b":1e+21,"c":1e-7,"d":100,"e":0})"},
      {"empty containers", Json{{"o", Json::object()}, {"l", Json::array()}}, R"({"l":[],"o":{}})"},
  };
  for (const auto& c : cases) {
    auto got = CanonicalJSON(c.value);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  EXPECT_FALSE(CanonicalJSON(Json{{"x", std::nan("")}}));
  EXPECT_FALSE(CanonicalJSON(Json{{"x", HUGE_VAL}}));
}

// The encoder as it was first written: a normalizing copy of the whole record, then the
// sorted writer; the chained line encoded a second time with its hash added.
Json slowNormalized(const Json& v) {
  auto valid = [](const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
      size_t sz;
      utf8::Append(out, utf8::Decode(s, i, &sz));
      i += sz;
    }
    return out;
  };
  switch (v.type()) {
    case Json::value_t::string:
      return Json(valid(v.get_ref<const std::string&>()));
    case Json::value_t::number_float:
      return Json(v.get<double>() == 0 ? 0.0 : v.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : v) out.push_back(slowNormalized(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[valid(it.key())] = slowNormalized(it.value());
      return out;
    }
    default:
      return v;
  }
}
std::string slowCanonical(const Json& v) {
  return WriteJson(slowNormalized(v), {.indent = false, .html_escape = true, .sort_keys = true});
}

TEST(Canonical, OneEncodingAgreesWithTheNormalizingCopy) {
  std::mt19937 rng(17);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> names = {"hash", "h",         "has",   "hasi",  "hash0",       "a",    "z",
                                          "",     "prev_hash", "event", "k\xff", "k\xfe",       "\x7f", "审计",
                                          "ha\"", "<&>",       "path",  "ts",    "\xed\xa0\x80"};
  auto text = [&] {
    static const std::string pieces[] = {"a", "\"", "\\", "\n", "\x01", "<", "é", "\xff", "\xc3", "\u2028", "😀", "}"};
    std::string s;
    for (size_t n = pick(6); n-- > 0;) s += pieces[pick(std::size(pieces))];
    return s;
  };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (pick(depth > 2 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        return static_cast<int64_t>(rng()) - (1ll << 31);
      case 3:
        return std::vector<double>{-0.0, 1.5, 1e21, 1e-7, 100.0, -3.25}[pick(6)];
      case 4:
        return uint64_t{18446744073709551615u} - pick(3);
      case 5:
        return text();
      case 6: {
        Json a = Json::array();
        for (size_t n = pick(4); n-- > 0;) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (size_t n = pick(5); n-- > 0;) o[names[pick(names.size())]] = value(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    Json rec = Json::object();
    for (size_t n = pick(7); n-- > 0;) rec[names[pick(names.size())]] = value(1);
    ASSERT_EQ(*CanonicalJSON(rec), slowCanonical(rec)) << i;
    rec.erase("hash");
    rec["prev_hash"] = std::string(64, 'a' + static_cast<char>(pick(6)));
    auto got = canonicalHashed(rec);
    ASSERT_TRUE(got) << i;
    std::string hash = SHA256Hex(slowCanonical(rec));
    EXPECT_EQ(got->hash, hash) << i;
    rec["hash"] = hash;
    ASSERT_EQ(got->line, slowCanonical(rec)) << i;
  }
}

TEST_F(StreamTest, LineSplitting) {
  struct Case {
    std::string data;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"a\nb", {"a", "b"}},  // a final piece without newline is a line
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {std::string(200000, 'y') + "\nz\n", {std::string(200000, 'y'), "z"}},
  };
  auto path = (dir_ / "lines").string();
  for (const auto& c : cases) {
    Write(path, c.data);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    LineReader reader(fd);
    std::vector<std::string> got;
    std::string line;
    while (reader.Next(&line) == LineReader::Status::kLine) got.push_back(line);
    close(fd);
    EXPECT_EQ(got, c.want) << c.data.substr(0, 20);
    auto scan = scanStream(path);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->lines, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(StreamTest, FirstAppendsCreateAndLink) {
  ASSERT_TRUE(Append(stream_, Json{{"event", "lock"}, {"ts", "2026-01-02T03:04:05Z"}}));
  EXPECT_EQ(
      ModeOf((dir_ / "audit").string()), 0700u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_EQ(ModeOf(stream_), 0600u);
  ASSERT_TRUE(Append(stream_, Json{{"b", "2"}, {"a", 1}, {"hash", "mine"}, {"prev_hash", "mine"}}));

  auto lines = Lines(stream_);
  ASSERT_EQ(lines.size(), 2u);
  Json first = LineJson(lines[0]), second = LineJson(lines[1]);
  EXPECT_EQ(first["prev_hash"], "");
  EXPECT_EQ(second["prev_hash"], first["hash"]);
  // The hash covers the record without "hash", keys sorted ("a" before "b").
  std::string unsigned_form = R"({"a":1,"b":"2","prev_hash":")" + first["hash"].get<std::string>() + R"("})";
  EXPECT_EQ(second["hash"], SHA256Hex(unsigned_form));
  EXPECT_EQ(lines[1], R"({"a":1,"b":"2","hash":")" + second["hash"].get<std::string>() + R"(","prev_hash":")" +
                          first["hash"].get<std::string>() + R"("})");
  EXPECT_FALSE(VerifyChain(stream_).broken);
  EXPECT_TRUE(PythonAccepts(stream_));
}

// A batch chains and anchors as the same records appended one by one would.
TEST_F(StreamTest, BatchChainsLikeSuccessiveAppends) {
  ASSERT_TRUE(Append(stream_, Json{{"event", "a"}}));
  std::vector<Json> batch = {Json{{"event", "b"}}, Json(), Json{{"event", "c"}, {"n", 3}}};
  ASSERT_TRUE(AppendBatch(stream_, batch));
  std::string other = (dir_ / "audit" / "one-by-one.jsonl").string();
  ASSERT_TRUE(Append(other, Json{{"event", "a"}}));
  for (const auto& r : batch) ASSERT_TRUE(Append(other, r));
  EXPECT_EQ(Read(stream_), Read(other));
  EXPECT_FALSE(VerifyChain(stream_).broken);
  EXPECT_FALSE(VerifyAnchor(stream_).mismatch) << VerifyAnchor(stream_).reason;
  auto a = ReadAnchor(stream_);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->lines, 4);
  EXPECT_TRUE(PythonAccepts(stream_));
  // A record that cannot be encoded is left out and reported; the others are written.
  std::vector<Json> mixed = {Json{{"event", "d"}}, Json{{"x", std::nan("")}}, Json{{"event", "e"}}};
  EXPECT_FALSE(AppendBatch(stream_, mixed));
  EXPECT_EQ(Lines(stream_).size(), 6u);
  EXPECT_FALSE(VerifyChain(stream_).broken);
  EXPECT_FALSE(VerifyAnchor(stream_).mismatch);
}

TEST_F(StreamTest, RecordShapes) {
  ASSERT_TRUE(Append(stream_));  // absent record: just the chain keys
  EXPECT_EQ(Lines(stream_)[0].substr(0, 9), R"({"hash":")");
  EXPECT_FALSE(Append(stream_, Json::array({1, 2})));
  EXPECT_FALSE(Append(stream_, Json{{"x", std::nan("")}}));
  EXPECT_EQ(Lines(stream_).size(), 1u);  // refused records write nothing
}

TEST_F(StreamTest, LooseModeIsTightened) {
  ASSERT_TRUE(Append(stream_, Json{{"event", "a"}}));
  chmod(stream_.c_str(), 0644);
  ASSERT_TRUE(Append(stream_, Json{{"event", "b"}}));
  EXPECT_EQ(ModeOf(stream_), 0600u);
}

// Records of every shape the writers use verify here and in the independent checker.
TEST_F(StreamTest, IndependentCheckerAcceptsWhatIsWritten) {
  const Json records[] = {
      Json{{"event", "work-start"}, {"ts", "2026-01-02T03:04:05.123456789Z"}, {"ttl", 7200}},
      Json{{"event", "gateway"}, {"path", "/v1/messages?a=<b>&c"}, {"ms", 12}, {"ok", true}},
      Json{{"event", "x"}, {"text", "审计\u2028\u2029\n\t\"\\\x01 😀"}, {"none", nullptr}},
      Json{{"event", "bad-utf8"}, {"path", std::string("/tmp/\xff\xfe/x\xc3")}, {std::string("k\xe2\x82"), "v"}},
      Json{{"event", "nested"}, {"o", Json{{"z", Json::array({1, 2.5, "s"})}, {"a", Json::object()}}}},
      Json{{"event", "numbers"},
           {"big", int64_t{9007199254740992}},
           {"neg", -5},
           {"f", 0.1},
           {"e", 1e22},
           {"small", 3e-9},
           {"r", 12345.678}},
  };
  for (const auto& r : records) ASSERT_TRUE(Append(stream_, r));
  auto check = VerifyChain(stream_);
  EXPECT_FALSE(check.broken) << check.line << " " << check.reason;
  std::string out;
  EXPECT_TRUE(PythonAccepts(stream_, &out)) << out;
  // The invalid bytes were written as a raw replacement character.
  EXPECT_NE(Read(stream_).find("/tmp/\xEF\xBF\xBD\xEF\xBF\xBD/x\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(StreamTest, TamperingIsFound) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(Append(stream_, Json{{"event", "e"}, {"i", i}}));
  const auto good = Lines(stream_);
  auto upper = [](std::string l) {
    auto at = l.find("\"hash\":\"") + 8;
    for (size_t k = at; k < at + 64; ++k) l[k] = static_cast<char>(std::toupper(l[k]));
    return l;
  };
  auto set_prev = [](const std::string& l, const std::string& prev) {
    Json j = Json::parse(l);
    j["prev_hash"] = prev;
    return WriteJson(j, {.indent = false, .sort_keys = true});
  };
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool broken;
    int64_t line;
    const char* reason;
    bool python_rejects;
  };
  const Case cases[] = {
      {"intact", good, false, 0, "", false},
      {"one changed byte",
       {good[0], good[1], std::string(good[2]).replace(good[2].find("\"i\":2"), 5, "\"i\":7"), good[3], good[4]},
       true,
       3,
       kReasonHashMismatch,
       true},
      {"middle line removed", {good[0], good[1], good[3], good[4]}, true, 3, kReasonPrevMismatch, true},
      {"pair reordered", {good[0], good[2], good[1], good[3], good[4]}, true, 2, kReasonPrevMismatch, true},
      {"head cut off", {good[1], good[2], good[3], good[4]}, false, 0, "", false},
      {"plain text before the chain", {"hello", "", "{\"x\":1}", good[0], good[1]}, false, 0, "", false},
      {"empty line after the start", {good[0], good[1], "", good[2]}, true, 3, kReasonNotJSON, true},
      {"unchained object after the start", {good[0], "{\"event\":\"x\"}", good[1]}, true, 2, kReasonNoHash, true},
      {"uppercase hash", {good[0], upper(good[1])}, true, 2, kReasonHashFormat, true},
      {"uppercase hash on the first line", {upper(good[0])}, true, 1, kReasonHashFormat, true},
      {"prev_hash not hex", {good[0], set_prev(good[1], "xyz")}, true, 2, kReasonPrevFormat, true},
      {"prev_hash emptied", {good[0], set_prev(good[1], "")}, true, 2, kReasonPrevMismatch, true},
  };
  for (const auto& c : cases) {
    WriteLines(stream_, c.lines);
    auto got = VerifyChain(stream_);
    EXPECT_EQ(got.broken, c.broken) << c.name;
    EXPECT_EQ(got.line, c.line) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
    EXPECT_EQ(!PythonAccepts(stream_), c.python_rejects) << c.name;
  }
  EXPECT_FALSE(VerifyChain((dir_ / "missing.jsonl").string()).broken);
  EXPECT_FALSE(VerifyChain(dir_.string()).broken);  // a directory does not read
}

TEST_F(StreamTest, NumbersBeyondFloatPrecisionDoNotVerify) {
  ASSERT_TRUE(Append(stream_, Json{{"n", int64_t{9007199254740992}}}));
  EXPECT_FALSE(VerifyChain(stream_).broken);
  ASSERT_TRUE(Append(stream_, Json{{"n", int64_t{9007199254740993}}}));
  auto got = VerifyChain(stream_);
  EXPECT_TRUE(got.broken);
  EXPECT_EQ(got.line, 2);
  EXPECT_EQ(got.reason, kReasonHashMismatch);
  EXPECT_FALSE(PythonAccepts(stream_));
}

TEST_F(StreamTest, TailSearchReadsWholeFileWhenWindowHasNoChain) {
  ASSERT_TRUE(Append(stream_, Json{{"event", "a"}}));
  std::string want = LineJson(Lines(stream_)[0])["hash"];
  AppendRaw(stream_, std::string(100000, 'x') + "\n");
  ASSERT_TRUE(Append(stream_, Json{{"event", "b"}}));
  auto lines = Lines(stream_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(LineJson(lines[2])["prev_hash"], want);
}

// The tail search as it was: one read of the whole window.
std::string tailHashBefore(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0) return "";
  auto size = static_cast<size_t>(st.st_size);
  size_t want = std::min(size, kTailWindow);
  std::string window(want, '\0');
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, window.data() + got, want - got, static_cast<off_t>(size - want + got));
    if (n < 0) return "";
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  window.resize(got);
  std::string_view rest = window;
  if (size > kTailWindow) {
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  size_t end = rest.size();
  for (;;) {
    size_t start = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (auto h = HashOfLine(rest.substr(from, end - from)); !h.empty()) return h;
    if (start == std::string_view::npos) break;
    end = start;
  }
  if (size <= kTailWindow) return "";
  if (lseek(fd, 0, SEEK_SET) < 0) return "";
  LineReader reader(fd);
  std::string line, last;
  for (;;) {
    auto s = reader.Next(&line);
    if (s == LineReader::Status::kEnd) return last;
    if (s == LineReader::Status::kError) return "";
    if (s != LineReader::Status::kLine) continue;
    if (auto h = HashOfLine(line); !h.empty()) last = std::move(h);
  }
}

// Streams whose lines (chained or not, whole or cut) fall on either side of the short first
// read and of the full window: the search finds what the one-read search found.
TEST_F(StreamTest, TailSearchAgreesWithTheWholeWindowRead) {
  std::mt19937 rng(17);
  const size_t lengths[] = {0, 1, 30, 200, 4000, 4090, 4095, 4096, 4097, 6000, 65530, 65536, 70000};
  for (int file = 0; file < 150; ++file) {
    std::string text;
    for (size_t n = rng() % 40; n > 0; --n) {
      size_t len = lengths[rng() % (rng() % 2 ? 4 : std::size(lengths))];  // short lines half the time
      std::string hash(64, "0123456789abcdef"[rng() % 16]);
      switch (rng() % 4) {
        case 0:  // a chained line of about len bytes
          text += R"({"pad":")" + std::string(len, 'p') + R"(","hash":")" + hash + "\"}";
          break;
        case 1:  // a record without a chain
          text += R"({"pad":")" + std::string(len, 'q') + "\"}";
          break;
        case 2:  // not JSON
          text += std::string(len, 'x');
          break;
        default:  // a chained line cut short
          text += (R"({"hash":")" + hash + R"(","pad":")" + std::string(len, 'r')).substr(0, len);
      }
      if (n > 1 || rng() % 3) text += '\n';
    }
    std::string path = (dir_ / ("tail-" + std::to_string(file))).string();
    {
      std::ofstream out(path, std::ios::binary);
      out << text;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string before = tailHashBefore(fd);
    ASSERT_EQ(tailHash(fd), before) << "file " << file << " of " << text.size() << " bytes";
    close(fd);
    std::filesystem::remove(path);
  }
}

TEST_F(StreamTest, PartialLastLineIsEndedBeforeTheNextRecord) {
  ASSERT_TRUE(Append(stream_, Json{{"event", "a"}}));
  std::string want = LineJson(Lines(stream_)[0])["hash"];
  AppendRaw(stream_, R"({"event":"torn","ha)");  // a write that died part way
  ASSERT_TRUE(Append(stream_, Json{{"event", "b"}}));
  auto lines = Lines(stream_);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"event":"torn","ha)");
  Json b = LineJson(lines[2]);
  EXPECT_EQ(b["event"], "b");
  EXPECT_EQ(b["prev_hash"], want);
  // The torn line itself stays visible as damage.
  auto got = VerifyChain(stream_);
  EXPECT_EQ(got.line, 2);
  EXPECT_EQ(got.reason, kReasonNotJSON);
}

TEST_F(StreamTest, OverlongLine) {
  const std::string huge(kMaxLine + 10, 'x');
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(Append(stream_, Json{{"i", i}}));
  auto good = Lines(stream_);

  // After the start: the rest of the stream cannot be vouched for.
  WriteLines(stream_, {good[0], huge, good[1]});
  auto got = VerifyChain(stream_);
  EXPECT_TRUE(got.broken);
  EXPECT_EQ(got.line, 2);
  EXPECT_EQ(got.reason, kReasonUnreadable);

  // Before the start it is free text; the chain after it is still read.
  WriteLines(stream_, {huge, good[0], good[1]});
  EXPECT_FALSE(VerifyChain(stream_).broken);
  EXPECT_TRUE(HasChainLine(stream_));
  WriteLines(stream_, {huge, good[0], "garbage", good[1]});
  EXPECT_EQ(VerifyChain(stream_).line, 3);
}

TEST_F(StreamTest, HasChainLine) {
  EXPECT_FALSE(HasChainLine(stream_));
  std::filesystem::create_directories(dir_ / "audit");
  WriteLines(stream_, {"plain", R"({"event":"x"})", "[1]"});
  EXPECT_FALSE(HasChainLine(stream_));
  AppendRaw(stream_, R"({"hash":5})"
                     "\n");
  EXPECT_TRUE(HasChainLine(stream_));
}

TEST_F(StreamTest, ConcurrentProcessesLoseNothing) {
  constexpr int kProcs = 8, kEach = 200;
  std::vector<pid_t> pids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i)
        if (!Append(stream_, Json{{"event", "load"}, {"p", p}, {"i", i}})) _exit(1);
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto lines = Lines(stream_);
  ASSERT_EQ(lines.size(), size_t{kProcs * kEach});
  std::set<std::pair<int, int>> seen;
  for (const auto& l : lines) {
    Json j = LineJson(l);
    seen.insert({j["p"].get<int>(), j["i"].get<int>()});
  }
  EXPECT_EQ(seen.size(), size_t{kProcs * kEach});
  auto got = VerifyChain(stream_);
  EXPECT_FALSE(got.broken) << got.line << " " << got.reason;
  EXPECT_TRUE(PythonAccepts(stream_));

  auto anchor = ReadAnchor(stream_);
  ASSERT_TRUE(anchor && *anchor);
  EXPECT_EQ((*anchor)->lines, kProcs * kEach);
  EXPECT_FALSE(VerifyAnchor(stream_).mismatch) << VerifyAnchor(stream_).reason;
  for (auto& e : std::filesystem::directory_iterator(dir_ / "audit"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
}

}  // namespace
}  // namespace varnox::audit
