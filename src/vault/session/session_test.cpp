#include "vault/session/session.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "vault/home/home_test_util.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/keys/session_key_internal.h"

namespace varnox::vault {
namespace {

using testing::ReadTestFile;
using testing::WriteTestFile;

class Sessions : public testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    paths_ = NewPaths(root_);
    std::filesystem::create_directories(paths_.Plain);
  }
  void Marker(const std::string& text) { WriteTestFile(paths_.SessionMarker("p"), text, 0600); }
  void MarkerExpiring(std::chrono::seconds from_now, bool materializing = false) {
    Session s{
        .Project = "p", .StartedAt = Now(), .TTL = 60, .ExpiresAt = Now() + from_now, .Materializing = materializing};
    ASSERT_TRUE(saveSession(paths_, s));
  }
  void KeyFile() {
    SecretBytes k(32);
    ASSERT_TRUE(saveSessionDEK(paths_, "p", k));
  }
  Paths paths_;
};

TEST_F(Sessions, MarkerRecordShape) {
  auto t = *ParseRFC3339("2026-01-02T03:04:05.5Z");
  Session s{.Project = "p", .StartedAt = t, .TTL = 600, .ExpiresAt = t + std::chrono::seconds(600)};
  ASSERT_TRUE(saveSession(paths_, s));
  EXPECT_EQ(ReadTestFile(paths_.SessionMarker("p")),
            "{\n  \"project\": \"p\",\n  \"started_at\": \"2026-01-02T03:04:05.5Z\",\n  \"ttl\": 600,\n"
            "  \"expires_at\": \"2026-01-02T03:14:05.5Z\",\n  \"released\": null,\n  \"modules\": []\n}");
  EXPECT_EQ(testing::ModeOf(paths_.SessionMarker("p")), 0600u);
  s.Released = {"a", "src/b"};
  s.Modules = {"_root", "src"};
  s.Materializing = true;
  auto back = ParseSession(JsonRecord(SessionJson(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Released, s.Released);
  EXPECT_TRUE(back->Materializing);
  EXPECT_EQ(back->ExpiresAt, s.ExpiresAt);
}

TEST_F(Sessions, StatesAndTheOperationTable) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    SessionState state;
    std::vector<std::string> allowed;
  };
  std::vector<Case> cases = {
      {"none", [] {}, "none", {"work-start", "rekey", "rotate", "seal-rotate", "settle", "release", "delete", "purge"}},
      {"orphan key",
       [&] { KeyFile(); },
       "orphan-dek",
       {"work-start", "rotate", "seal-rotate", "settle", "release", "delete"}},
      {"active",
       [&] { MarkerExpiring(std::chrono::seconds(60)); },
       "active",
       {"rotate", "seal-rotate", "settle", "read"}},
      {"materializing is still active",
       [&] { MarkerExpiring(std::chrono::seconds(60), true); },
       "active",
       {"rotate", "seal-rotate", "settle", "read"}},
      {"expired a second ago",
       [&] { MarkerExpiring(std::chrono::seconds(-1)); },
       "expired",
       {"work-start", "rotate", "seal-rotate", "settle", "release", "delete"}},
      {"zero expiry",
       [&] { Marker(R"({"project":"p"})"); },
       "expired",
       {"work-start", "rotate", "seal-rotate", "settle", "release", "delete"}},
      {"corrupt", [&] { Marker("{"); }, "corrupt", {"rotate", "seal-rotate", "settle", "release", "delete"}},
  };
  const std::vector<std::string> ops = {"work-start", "rekey",  "rotate", "seal-rotate", "settle",
                                        "release",    "delete", "purge",  "read",        "no-such-op"};
  for (auto& c : cases) {
    std::filesystem::remove_all(paths_.Plain);
    std::filesystem::create_directories(paths_.Plain);
    c.prepare();
    EXPECT_EQ(StateOf(paths_, "p"), c.state) << c.name;
    for (const auto& op : ops) {
      auto st = checkOp(paths_, "p", op);
      bool want = std::find(c.allowed.begin(), c.allowed.end(), op) != c.allowed.end();
      EXPECT_EQ(static_cast<bool>(st), want) << c.name << " " << op;
      if (!st) {
        EXPECT_TRUE(Is(st.error(), ErrOpDenied)) << c.name << " " << op;
        EXPECT_TRUE(st.error().message().starts_with("op denied by session state: vault: 项目 p "));
      }
    }
  }
}

TEST_F(Sessions, RefusalTexts) {
  struct Case {
    std::string op, state, want;
  };
  std::vector<Case> cases = {
      {"read", "none",
       "op denied by session state: vault: 项目 p 无工作会话，禁止 read（read/agent 不会自己解密）。下一步: 1) varnox "
       "work start p（需发码）  2) 再执行 read  3) settle 收工"},
      {"rekey", "active",
       "op denied by session state: vault: 项目 p 有活跃工作会话，禁止 rekey（会话内为旧 DEK，换钥会导致 MAC "
       "校验失败）。下一步: 1) varnox settle p 收工  2) 再执行 rekey  3) 重新 work start"},
      {"delete", "active",
       "op denied by session state: vault: 项目 p 有活跃工作会话，禁止 "
       "delete（一份明文工作区同时只允许一个会话）。下一步: 1) varnox settle p 收工  2) 再执行 delete  3) 重新 work "
       "start"},
      {"work-start", "corrupt",
       "op denied by session state: vault: 项目 p 会话标记无法解析，禁止 work-start。下一步: 1) varnox settle p 清理  "
       "2) 再执行 work-start"},
      {"read", "expired",
       "op denied by session state: vault: 项目 p 有过期工作会话残留，禁止 read。下一步: 1) varnox settle p 清残留  2) "
       "再执行 read"},
      {"purge", "orphan-dek",
       "op denied by session state: vault: 项目 p 残留会话 DEK，禁止 purge。下一步: 1) varnox settle p 擦除  2) 再执行 "
       "purge"},
  };
  for (auto& c : cases) EXPECT_EQ(OpDenyReason(c.op, c.state, "p").message(), c.want);
  Error odd = OpDenyReason("read", "weird", "p");
  EXPECT_EQ(odd.message(), "vault: 未知会话状态");
  EXPECT_FALSE(Is(odd, ErrOpDenied));
}

class SessionKeys : public testing::KeyHome {};

TEST_F(SessionKeys, KeyFileUnderIsolatedHomes) {
  auto key = crypto::RandomKey().value();
  for (const char* home : {"/tmp/x", "/var/folders/ab/T", ""}) {
    setenv("HOME", home, 1);
    EXPECT_FALSE(useSessionKeychain()) << home;
  }
  setenv("HOME", home_.c_str(), 1);
  ASSERT_TRUE(saveSessionDEK(paths_, "p", key));
  EXPECT_EQ(ReadTestFile(paths_.SessionDEKPath("p")), Base64Encode(key.view()));
  EXPECT_EQ(testing::ModeOf(paths_.SessionDEKPath("p")), 0600u);
  auto back = loadSessionDEK(paths_, "p");
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == key);

  // A value that does not decode to 32 bytes counts as no key; white space is trimmed.
  WriteTestFile(paths_.SessionDEKPath("p"), Base64Encode(std::string(31, 'k')), 0600);
  EXPECT_FALSE(loadSessionDEK(paths_, "p"));
  WriteTestFile(paths_.SessionDEKPath("p"), " " + Base64Encode(key.view()) + "\n", 0600);
  EXPECT_TRUE(loadSessionDEK(paths_, "p"));

  dropSessionDEK(paths_, "p");
  EXPECT_FALSE(std::filesystem::exists(paths_.SessionDEKPath("p")));
  dropSessionDEK(paths_, "never");  // nothing stored: nothing happens
}

}  // namespace
}  // namespace varnox::vault
