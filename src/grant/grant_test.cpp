#include "grant/grant.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/encoding.h"
#include "base/env_test_util.h"
#include "base/json.h"
#include "base/testing/temp_home.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnox::grant {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// A throwaway home under /tmp with a test issuer and a clock the test moves (now_).
class GrantTest : public varnox::testutil::TempHomeTest {
 protected:
  varnox::testutil::TempHomeOptions HomeOptions() const override { return {.prefix = "vx-grant-store"}; }
  void SetUp() override {
    TempHomeTest::SetUp();
    env().Set("VARNOX_TEST_ISSUER", "1");
    env().Set("VARNOX_ALLOW_NO_CODE", std::nullopt);
    dir_ = root_ + "/control";
    now_ = Now();
  }
  std::string store_path() const { return dir_ + "/grants.json"; }
  std::string rate_path() const { return dir_ + "/grant-ratelimit.json"; }
  Json StoreJson() const { return ParseJson(Slurp(store_path())).value(); }

  // Issue and Consume on the test's clock, or on the system's once real_clock_ is set.
  Result<Issued> Issue(const std::string& dir, const std::string& project, const std::string& purpose) {
    return grant::Issue(dir, project, purpose, clock());
  }
  Status Consume(const std::string& dir, const std::string& project, const std::string& purpose,
                 const std::string& code) {
    return grant::Consume(dir, project, purpose, code, clock());
  }
  const Clock& clock() const { return real_clock_ ? SystemClock() : static_cast<const Clock&>(clock_); }

  struct ClockAt : Clock {
    explicit ClockAt(const TimePoint* t) : t(t) {}
    TimePoint Now() const override { return *t; }
    const TimePoint* t;
  };

  std::string dir_;
  TimePoint now_;
  ClockAt clock_{&now_};
  bool real_clock_ = false;
};

TEST_F(GrantTest, CodeIsAcceptedExactlyOnce) {
  auto issued = Issue(dir_, "p", "work-start");
  ASSERT_TRUE(issued) << issued.error().message();
  const std::string& code = issued->code;
  ASSERT_EQ(code.size(), kCodeLength);
  for (char c : code) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << c;
  EXPECT_EQ(issued->record.Issuer, "test-issued");
  EXPECT_EQ(issued->record.ExpiresAt - issued->record.CreatedAt, 60s);

  ASSERT_TRUE(Consume(dir_, "p", "work-start", code));
  auto again = Consume(dir_, "p", "work-start", code);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "grant: 授权码无效、已用或已过期");
  EXPECT_TRUE(StoreJson()["grants"][0]["used"].get<bool>());
}

TEST_F(GrantTest, StoreHoldsSaltedHashNeverTheCode) {
  auto issued = Issue(dir_, "proj", "release");
  ASSERT_TRUE(issued);
  std::string text = Slurp(store_path());
  EXPECT_EQ(text.find(issued->code), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 16), "{\n  \"grants\": [\n");

  Json rec = StoreJson()["grants"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "purpose", "salt", "hash", "created_at", "expires_at", "used",
                                            "issuer"}));
  EXPECT_EQ(rec["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(rec["issuer"], "test-issued");
  EXPECT_TRUE(rec["created_at"].get<std::string>().ends_with("Z"));

  // An independent SM3 (python's hashlib over OpenSSL) over salt bytes then code bytes.
  auto r =
      platform::Run({.argv = {"/usr/bin/python3", "-c",
                              "import hashlib,json,sys\n"
                              "r=json.load(open(sys.argv[1]))['grants'][0]\n"
                              "print(hashlib.new('sm3',bytes.fromhex(r['salt'])+sys.argv[2].encode()).hexdigest())",
                              store_path(), issued->code},
                     .stdin_data = {},
                     .timeout = 30s,
                     .env = {},
                     .cwd = {}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, rec["hash"].get<std::string>() + "\n");

  struct stat st;
  ASSERT_EQ(stat(store_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GrantTest, ConsumeRefusals) {
  auto issued = Issue(dir_, "a", "work-start");
  ASSERT_TRUE(issued);
  std::string lower = issued->code;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string project, purpose, code;
    std::chrono::seconds later;
  } cases[] = {
      {"other purpose", "a", "release", issued->code, 0s}, {"other project", "b", "work-start", issued->code, 0s},
      {"lower case", "a", "work-start", lower, 0s},        {"padded", "a", "work-start", " " + issued->code, 0s},
      {"unknown", "a", "work-start", "ABCDEFGHJK", 0s},    {"past its life", "a", "work-start", issued->code, 61s},
  };
  TimePoint issued_at = now_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    now_ = issued_at + c.later;
    auto s = Consume(dir_, c.project, c.purpose, c.code);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "grant: 授权码无效、已用或已过期");
  }
  // Refusals changed nothing: still valid at the very instant of expiry.
  now_ = issued_at + 60s;
  EXPECT_TRUE(Consume(dir_, "a", "work-start", issued->code));
}

TEST_F(GrantTest, BadSaltRecordIsSkipped) {
  auto issued = Issue(dir_, "a", "work-start");
  ASSERT_TRUE(issued);
  Json doc = StoreJson();
  doc["grants"][0]["salt"] = "not-hex";
  Spit(store_path(), JsonRecord(doc));
  EXPECT_FALSE(Consume(dir_, "a", "work-start", issued->code));
}

TEST_F(GrantTest, MissingStore) {
  auto s = Consume(dir_, "p", "work-start", "ABCDEFGHJK");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "grant: 授权码无效、已用或已过期");
  ASSERT_TRUE(Issue(dir_, "p", "work-start"));
  EXPECT_EQ(StoreJson()["grants"].size(), 1u);
}

TEST_F(GrantTest, IssueRefusesPurposeAndForeignCaller) {
  for (const char* purpose : {"", "Work-Start", "release ", "export"}) {
    auto r = Issue(dir_, "p", purpose);
    ASSERT_FALSE(r) << purpose;
    EXPECT_EQ(r.error().message(), std::string("grant: purpose 非法: ") + purpose);
  }
  env().Set("VARNOX_TEST_ISSUER", std::nullopt);  // the parent (the test runner) is no app
  auto r = Issue(dir_, "p", "work-start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "grant: 仅 App 身份可发码（父进程须为 Varnox）");
  EXPECT_FALSE(fs::exists(store_path()));
  EXPECT_FALSE(fs::exists(rate_path()));
}

TEST_F(GrantTest, RateLimitPerProject) {
  TimePoint start = now_;
  for (int i = 0; i < 10; ++i) {
    now_ = start + std::chrono::seconds(i);
    ASSERT_TRUE(Issue(dir_, "p", "work-start")) << i;
  }
  now_ = start + 30s;
  auto r = Issue(dir_, "p", "work-start");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "grant: 发码过于频繁（10 次/分钟），请稍后再试");
  EXPECT_TRUE(Issue(dir_, "q", "release"));
  // The refusal added no time: once the oldest is 60 seconds old one more is accepted.
  now_ = start + 60s;
  EXPECT_TRUE(Issue(dir_, "p", "work-start"));
  EXPECT_FALSE(Issue(dir_, "p", "work-start"));
}

TEST_F(GrantTest, RateWindowIsPrunedAndCompact) {
  rateWindow w;
  w.projects["old"] = {now_ - 121s};
  w.projects["mixed"] = {now_ - 200s, now_ - 90s};
  w.projects["empty"] = {};
  ASSERT_TRUE(saveRateWindow(dir_, w));
  ASSERT_TRUE(Issue(dir_, "p", "work-start"));

  std::string text = Slurp(rate_path());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(' '), std::string::npos);
  Json doc = ParseJson(text).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : doc["projects"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mixed", "p"}));
  rateWindow back = loadRateWindow(dir_);
  EXPECT_EQ(back.projects["mixed"], (std::vector<TimePoint>{now_ - 90s}));
  EXPECT_EQ(back.projects["p"], (std::vector<TimePoint>{now_}));
}

TEST_F(GrantTest, BrokenFiles) {
  Spit(rate_path(), "{not json");
  EXPECT_TRUE(Issue(dir_, "p", "work-start"));  // a broken window counts as empty
  Spit(rate_path(), R"({"projects":{"p":["yesterday"]}})");
  EXPECT_TRUE(loadRateWindow(dir_).projects.empty());

  for (const char* bad :
       {"{", "[]", R"({"grants":{}})", R"({"grants":[{"used":"yes"}]})", R"({"grants":[{"expires_at":"soon"}]})"}) {
    SCOPED_TRACE(bad);
    Spit(store_path(), bad);
    EXPECT_FALSE(Issue(dir_, "x", "work-start"));
    EXPECT_FALSE(Consume(dir_, "x", "work-start", "ABCDEFGHJK"));
    EXPECT_EQ(Slurp(store_path()), bad);
  }
  // A record's faults in the store's words.
  struct Case {
    const char* store;
    const char* what;
  } cases[] = {
      {R"({"grants":[{"used":"yes"}]})", "used 不是布尔值"},
      {R"({"grants":[{"salt":1}]})", "salt 不是字符串"},
      {R"({"grants":[{"created_at":5}]})", "created_at 不是字符串"},
      {R"({"grants":[{"expires_at":"soon"}]})", "expires_at 不是 RFC 3339 时间: \"soon\""},
      {R"({"grants":[{"expires_at":""}]})", "expires_at 不是 RFC 3339 时间: \"\""},
  };
  for (const auto& c : cases) {
    Spit(store_path(), c.store);
    auto st = Consume(dir_, "x", "work-start", "ABCDEFGHJK");
    ASSERT_FALSE(st) << c.store;
    EXPECT_EQ(st.error().message(), "grant: " + store_path() + " 格式错误: " + c.what);
  }
}

TEST_F(GrantTest, IssueDropsUsedAndExpiredOfEveryProject) {
  auto a = Issue(dir_, "a", "work-start");
  auto b = Issue(dir_, "b", "release");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Consume(dir_, "a", "work-start", a->code));
  now_ += 61s;  // b expired
  auto c = Issue(dir_, "c", "work-start");
  ASSERT_TRUE(c);
  Json grants = StoreJson()["grants"];
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["project"], "c");
}

// Runs fn in n forked processes released together; returns how many exited 0.
template <class Fn>
int RaceInChildren(int n, Fn fn) {
  int go[2];
  EXPECT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // wait for the start signal (end of file)
      _exit(fn(i) ? 0 : 1);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  int ok = 0;
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++ok;
  }
  return ok;
}

TEST_F(GrantTest, EightProcessesConsumeOneCodeOnce) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto issued = Issue(dir_, "p" + std::to_string(round), "work-start");
    ASSERT_TRUE(issued);
    std::string code = issued->code, project = issued->record.Project;
    int accepted = RaceInChildren(8, [&](int) { return bool(Consume(dir_, project, "work-start", code)); });
    EXPECT_EQ(accepted, 1);
    EXPECT_FALSE(Consume(dir_, project, "work-start", code));
  }
}

TEST_F(GrantTest, ConcurrentIssuesLoseNothing) {
  real_clock_ = true;  // children issue at their own real times
  int issued = RaceInChildren(8, [&](int i) { return bool(Issue(dir_, "p" + std::to_string(i), "release")); });
  EXPECT_EQ(issued, 8);
  EXPECT_EQ(StoreJson()["grants"].size(), 8u);
  EXPECT_EQ(loadRateWindow(dir_).projects.size(), 8u);

  // Twelve issues for one project at once: exactly ten pass the rate limit.
  int same = RaceInChildren(12, [&](int) { return bool(Issue(dir_, "same", "work-start")); });
  EXPECT_EQ(same, 10);
  EXPECT_EQ(loadRateWindow(dir_).projects["same"].size(), 10u);
}

TEST_F(GrantTest, TestIssuerRules) {
  char outside_tmpl[] = "/var/tmp/vx-grant-real-XXXXXX";
  ASSERT_NE(mkdtemp(outside_tmpl), nullptr);
  std::string outside = outside_tmpl;
  fs::create_directories(outside + "/.varnox");
  fs::create_symlink(outside, base_ + "/link-home");
  fs::create_symlink(outside + "/.varnox", base_ + "/link-root");
  fs::create_symlink(outside + "/not-yet", base_ + "/dangling-root");
  std::string home = base_ + "/home";

  struct Case {
    const char* what;
    std::string home, root, allow;
    bool sandbox, allow_no_code;
  } cases[] = {
      {"both under /tmp", home, home + "/.varnox", "1", true, true},
      {"root not created yet", home, home + "/new/.varnox", "1", true, true},
      {"allow is true", home, home + "/.varnox", "true", true, false},
      {"allow is yes", home, home + "/.varnox", "yes", true, false},
      {"root elsewhere", home, outside + "/.varnox", "1", false, false},
      {"home elsewhere", outside, home + "/.varnox", "1", false, false},
      {"home links out of /tmp", base_ + "/link-home", home + "/.varnox", "1", false, false},
      {"root links out of /tmp", home, base_ + "/link-root", "1", false, false},
      {"root below a link", home, base_ + "/link-home/.varnox", "1", false, false},
      {"dangling link out of /tmp", home, base_ + "/dangling-root", "1", false, false},
      {"dot-dot out of /tmp", home, "/tmp/../var/tmp/x", "1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    env().Set("HOME", c.home);
    env().Set("VARNOX_ROOT", c.root);
    env().Set("VARNOX_ALLOW_NO_CODE", c.allow);
    EXPECT_EQ(InTestSandbox(), c.sandbox);
    EXPECT_EQ(AllowNoCode(), c.allow_no_code);
    // Outside the sandbox the test issuer is ignored and the parent (no app) is asked.
    EXPECT_EQ(IsAppIssuer(), c.sandbox);
  }
  env().Set("HOME", home);
  env().Set("VARNOX_ROOT", home + "/.varnox");
  env().Set("VARNOX_ALLOW_NO_CODE", "1");
  env().Set("VARNOX_TEST_ISSUER", "");
  EXPECT_FALSE(AllowNoCode());
  EXPECT_FALSE(IsAppIssuer());
  fs::remove_all(outside);
}

TEST(GrantCode, AlphabetAndHash) {
  std::map<char, int> seen;
  for (int i = 0; i < 200; ++i) {
    auto code = randomCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 10u);
    for (char c : *code) ++seen[c];
  }
  EXPECT_EQ(seen.size(), 32u);  // 2000 draws reach every letter of the alphabet
  for (char c : std::string("IO01")) EXPECT_EQ(seen.count(c), 0u) << c;
  // No separator between salt and code.
  EXPECT_EQ(hashCode("ab", "c"), hashCode("a", "bc"));
  EXPECT_EQ(HexEncode(hashCode("", "abc")), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

}  // namespace
}  // namespace varnox::grant
