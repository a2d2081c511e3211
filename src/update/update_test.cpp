#include "update/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "base/encoding.h"

namespace varnox::update {
namespace {

namespace fs = std::filesystem;

const std::string kSha = std::string(64, 'a');

Feed Good() {
  Feed f;
  f.Version = "1.2.3";
  f.URL = "https://h/x.zip";
  f.SHA256 = kSha;
  f.Size = 10;
  return f;
}

std::string Slurp(const std::string& path) {
  std::stringstream ss;
  ss << std::ifstream(path, std::ios::binary).rdbuf();
  return ss.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : mode_t(-1);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-update-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST(Feed, ValidateRulesInOrder) {
  struct Case {
    std::function<void(Feed&)> change;
    std::string want;  // empty: valid
  };
  Case cases[] = {
      {[](Feed&) {}, ""},
      {[](Feed& f) { f.Version = "10.0.0"; }, ""},
      {[](Feed& f) { f.Version = "1.2"; }, "update: version 非法（需 x.y.z）: \"1.2\""},
      {[](Feed& f) { f.Version = "v1.2.3"; }, "update: version 非法（需 x.y.z）: \"v1.2.3\""},
      {[](Feed& f) { f.Version = "1.2.3-rc1"; }, "update: version 非法（需 x.y.z）: \"1.2.3-rc1\""},
      {[](Feed& f) { f.Version = "1.2.3\n"; }, "update: version 非法（需 x.y.z）: \"1.2.3\\n\""},
      {[](Feed& f) { f.Version = "1..3"; }, "update: version 非法（需 x.y.z）: \"1..3\""},
      {[](Feed& f) { f.MinVersion = "1.0.0"; }, ""},
      {[](Feed& f) { f.MinVersion = "1.0"; }, "update: min_version 非法: \"1.0\""},
      {[](Feed& f) { f.URL = "HTTPS://h/x.zip"; }, ""},
      {[](Feed& f) { f.URL = "http://10.0.0.1/x.zip"; }, ""},
      {[](Feed& f) { f.URL = "file:///srv/x.zip"; }, ""},
      {[](Feed& f) { f.URL = "ftp://h/x.zip"; },
       "update: 仅允许 https://、file:// 或 Tailscale 内网 http:// 更新包: \"ftp://h/x.zip\""},
      {[](Feed& f) { f.URL = "/srv/x.zip"; }, "update: url 非法: \"/srv/x.zip\""},
      {[](Feed& f) { f.URL = "https://h/%zz"; }, "update: url 非法: \"https://h/%zz\""},
      {[](Feed& f) { f.URL = ""; }, "update: url 非法: \"\""},
      {[](Feed& f) { f.SHA256 = std::string(63, 'a'); }, "update: sha256 必须是 64 位 hex"},
      {[](Feed& f) { f.SHA256 = std::string(65, 'a'); }, "update: sha256 必须是 64 位 hex"},
      {[](Feed& f) { f.SHA256 = std::string(63, 'A') + "g"; },
       "update: sha256 不是合法 hex: hex: invalid byte: U+0067 'g'"},
      {[](Feed& f) { f.Size = 0; }, "update: size 必须 > 0"},
      {[](Feed& f) { f.Size = -1; }, "update: size 必须 > 0"},
      // The first broken rule wins.
      {[](Feed& f) {
         f.Version = "x";
         f.Size = 0;
       },
       "update: version 非法（需 x.y.z）: \"x\""},
  };
  for (auto& c : cases) {
    Feed f = Good();
    c.change(f);
    auto st = f.Validate();
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << f.Version << " " << f.URL << " " << f.SHA256;
  }
}

TEST(Feed, NewFeedBytes) {
  auto data = NewFeed("1.2.3", "", "https://h/x.zip", std::string(64, 'C'), 10, "");
  ASSERT_TRUE(data) << data.error().message();
  std::regex want(
      "\\{\n  \"version\": \"1\\.2\\.3\",\n  \"min_version\": \"\",\n  \"url\": \"https://h/x\\.zip\",\n  \"sha256\": "
      "\"" +
      std::string(64, 'c') +
      "\",\n  \"size\": 10,\n  \"published_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n\\}\n");
  EXPECT_TRUE(std::regex_match(*data, want)) << *data;
  auto notes = NewFeed("1.2.3", "1.0.0", "https://h/x.zip", kSha, 10, "fixes <&>");
  ASSERT_TRUE(notes);
  EXPECT_TRUE(notes->ends_with("Z\",\n  \"notes\": \"fixes \\u003c\\u0026\\u003e\"\n}\n")) << *notes;
  EXPECT_EQ(NewFeed("1.2", "", "https://h/x.zip", kSha, 10, "").error().message(),
            "update: version 非法（需 x.y.z）: \"1.2\"");
  // What NewFeed writes reads back.
  auto f = Parse(*notes);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Notes, "fixes <&>");
  EXPECT_EQ(f->MinVersion, "1.0.0");
}

TEST(Feed, ParseLikeTheJSONReader) {
  std::string sha = "\"" + kSha + "\"";
  struct Case {
    std::string json, want_error, version;
    int64_t size = 10;
  };
  Case cases[] = {
      {"{\"version\":\"1.2.3\",\"url\":\"https://h/x\",\"sha256\":" + sha + ",\"size\":10,\"extra\":{\"a\":[1]}}", "",
       "1.2.3"},
      {"{\"VERSION\":\"1.2.3\",\"Url\":\"https://h/x\",\"SHA256\":" + sha + ",\"Size\":10}", "", "1.2.3"},
      {"{\"version\":\"0.0.1\",\"Version\":\"1.2.3\",\"url\":\"https://h/x\",\"sha256\":" + sha + ",\"size\":10}", "",
       "1.2.3"},
      {"{\"version\":\"1.2.3\",\"version\":null,\"url\":\"https://h/x\",\"sha256\":" + sha + ",\"size\":10}", "",
       "1.2.3"},
      {"{\"version\":1,\"url\":\"https://h/x\",\"sha256\":" + sha + ",\"size\":10}",
       "update: feed 不是合法 JSON: 成员 \"version\" 需要字符串，得到 number"},
      {"{\"version\":\"1.2.3\",\"url\":\"https://h/x\",\"sha256\":" + sha + ",\"size\":\"10\"}",
       "update: feed 不是合法 JSON: 成员 \"size\" 需要 64 位整数，得到 string"},
      {"{\"version\":\"1.2.3\",\"url\":\"https://h/x\",\"sha256\":" + sha + ",\"size\":10.5}",
       "update: feed 不是合法 JSON: 成员 \"size\" 需要 64 位整数，得到 number"},
      {"{\"version\":\"1.2.3\",\"url\":\"https://h/x\",\"sha256\":" + sha + ",\"size\":9223372036854775808}",
       "update: feed 不是合法 JSON: 成员 \"size\" 需要 64 位整数，得到 number"},
      {"{\"version\":\"1.2.3\",\"notes\":[],\"url\":\"https://h/x\",\"sha256\":" + sha + ",\"size\":10}",
       "update: feed 不是合法 JSON: 成员 \"notes\" 需要字符串，得到 object or array"},
      {"[]", "update: feed 不是合法 JSON: feed 不是 JSON 对象"},
      {"{\"version\":", "update: feed 不是合法 JSON: "},
      {"{} x", "update: feed 不是合法 JSON: "},
      // A well-formed feed still has to keep the rules.
      {"{\"version\":\"1.2.3\",\"url\":\"https://h/x\",\"sha256\":" + sha + "}", "update: size 必须 > 0"},
      {"null", "update: version 非法（需 x.y.z）: \"\""},
  };
  for (auto& c : cases) {
    auto f = Parse(c.json);
    if (c.want_error.empty()) {
      ASSERT_TRUE(f) << c.json << ": " << f.error().message();
      EXPECT_EQ(f->Version, c.version) << c.json;
      EXPECT_EQ(f->Size, c.size) << c.json;
    } else {
      ASSERT_FALSE(f) << c.json;
      EXPECT_TRUE(f.error().message().starts_with(c.want_error)) << c.json << ": " << f.error().message();
    }
  }
}

TEST_F(TempDir, KeygenFilesAndRefusal) {
  std::string k = dir_ + "/k";
  auto pub = Keygen(k, false);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ(pub->size(), 64u);
  EXPECT_EQ(ModeOf(k), 0700u);
  EXPECT_EQ(ModeOf(k + "/update.key"), 0600u);
  EXPECT_EQ(ModeOf(k + "/update.pub"), 0644u);
  EXPECT_EQ(Slurp(k + "/update.pub"), *pub + "\n");
  std::string key = Slurp(k + "/update.key");
  ASSERT_EQ(key.size(), 65u);
  EXPECT_TRUE(HexDecode(key.substr(0, 64)));
  EXPECT_EQ(key.back(), '\n');

  auto again = Keygen(k, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "update: " + k + "/update.key 已存在（拒绝静默换钥；确需重生成请 --force 并重新分发 App）");
  EXPECT_EQ(Slurp(k + "/update.key"), key);
  EXPECT_EQ(Keygen("", false).error().message(), "update: keygen 需要目录");

  // A planted link and a wide leftover under the temporary names are replaced, never used.
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, k + "/update.key.tmp");
  std::ofstream(k + "/update.pub.tmp") << "old";
  ASSERT_EQ(chmod((k + "/update.pub.tmp").c_str(), 0666), 0);
  umask(0);
  auto forced = Keygen(k, true);
  umask(022);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_NE(*forced, *pub);
  EXPECT_EQ(Slurp(victim), "keep");
  EXPECT_EQ(ModeOf(k + "/update.key"), 0600u);
  EXPECT_EQ(ModeOf(k + "/update.pub"), 0644u);
  EXPECT_FALSE(fs::exists(k + "/update.key.tmp"));
  EXPECT_FALSE(fs::exists(k + "/update.pub.tmp"));
  EXPECT_NE(Slurp(k + "/update.key"), key);

  // The key loads and signs what its public half verifies.
  auto priv = LoadPrivateKey(k + "/update.key");
  ASSERT_TRUE(priv) << priv.error().message();
  EXPECT_EQ(priv->size(), 64u);
  EXPECT_EQ(HexEncode(priv->view().substr(32)), *forced);
  auto sig = Sign(*priv, "feed bytes\n");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_TRUE(Verify(" " + *forced + "\n", "feed bytes\n", *sig + "\n"));
}

TEST_F(TempDir, KeyAndSignatureFormats) {
  auto write = [&](const std::string& name, const std::string& data) {
    std::ofstream(dir_ + "/" + name) << data;
    return dir_ + "/" + name;
  };
  // RFC 8032, section 7.1, TEST 1.
  std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  std::string pub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  std::string sig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "655141438e7a100b";
  auto priv = LoadPrivateKey(write("rfc.key", "  " + seed + "\n\n"));
  ASSERT_TRUE(priv);
  EXPECT_EQ(*Sign(*priv, ""), sig);
  EXPECT_TRUE(Verify(pub, "", sig));

  for (std::string bad : {seed.substr(2), seed + "00", std::string("zz") + seed.substr(2), std::string()})
    EXPECT_EQ(LoadPrivateKey(write("bad.key", bad)).error().message(), "update: 私钥格式非法（需 32 字节 seed hex）");
  EXPECT_TRUE(LoadPrivateKey(dir_ + "/none").error().message().starts_with("open " + dir_ + "/none: "));

  struct Case {
    std::string pub, msg, sig, want;
  };
  std::string flipped = sig;
  flipped[0] = 'f';
  Case cases[] = {
      {pub.substr(2), "", sig, "update: 公钥格式非法（需 32 字节 hex）"},
      {"xy" + pub.substr(2), "", sig, "update: 公钥格式非法（需 32 字节 hex）"},
      {pub, "", sig.substr(2), "update: 签名格式非法"},
      {pub, "", "", "update: 签名格式非法"},
      {pub, "x", sig, "update: feed 签名校验失败（清单被篡改或密钥不匹配）"},
      {pub, "", flipped, "update: feed 签名校验失败（清单被篡改或密钥不匹配）"},
  };
  for (auto& c : cases) EXPECT_EQ(Verify(c.pub, c.msg, c.sig).error().message(), c.want) << c.pub << " " << c.sig;
}

}  // namespace
}  // namespace varnox::update
