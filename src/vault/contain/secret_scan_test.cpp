#include "vault/contain/secret_scan.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class SecretScan : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-secretscan-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Put(const std::string& rel, const std::string& data) {
    std::string p = dir_ + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  static std::vector<std::string> Lines(const std::vector<Finding>& fs) {
    std::vector<std::string> out;
    for (const auto& f : fs) out.push_back(f.Path + ":" + std::to_string(f.Line) + " " + f.Rule + " " + f.Preview);
    return out;
  }
  std::string dir_;
};

TEST_F(SecretScan, TreeSelectionAndFindings) {
  Put("cfg.txt", "password = \"abcdefghijklmn\"\nid=AKIAABCDEFGHIJKLMNOP\n");
  Put(".git/config", "password = \"abcdefghijklmn\"\n");
  Put(".gitx/config", "token: \"zzzzzzzzzzzzzzzz\"\n");
  Put("node_modules/x/t.js", "token: \"zzzzzzzzzzzzzzzz\"\n");
  Put(".github/w.yml", "k: ghp_abcdefghijklmnopqrstuvwxyz\n");
  Put("sub/.git/config", "xoxb-1234567890abc\r\n");
  Put(".varnox-guard.md", "password = \"abcdefghijklmn\"\n");
  Put(".varnoxdir/a", "password = \"abcdefghijklmn\"\n");
  Put("._cfg.txt", "password = \"abcdefghijklmn\"\n");
  Put(".env", "API_KEY='0123456789abcdef'\n");
  fs::create_symlink(dir_ + "/cfg.txt", dir_ + "/link.txt");
  fs::create_directory(dir_ + "/realdir");
  fs::create_directory_symlink(dir_ + "/node_modules", dir_ + "/linkdir");

  auto files = scanFilesTolerant(dir_);
  EXPECT_EQ(files, (std::vector<std::string>{".env", ".github/w.yml", ".gitx/config", "cfg.txt", "node_modules/x/t.js",
                                             "sub/.git/config"}));
  auto r = ScanPath(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(Lines(*r), (std::vector<std::string>{
                           ".env:1 api-key-assign API_****",
                           ".github/w.yml:1 github-pat k: ghp_****",
                           ".gitx/config:1 api-key-assign toke****",
                           "cfg.txt:1 api-key-assign pass****",
                           "cfg.txt:2 aws-access-key id=AKIA****",
                           "node_modules/x/t.js:1 api-key-assign toke****",
                           "sub/.git/config:1 slack-token xoxb****",
                       }));
}

TEST_F(SecretScan, RealKeysAndDocumentedExampleKey) {
  std::string d = dir_ + "/keys";
  fs::create_directory(d);
  std::string cmd = "cd '" + d +
                    "' && openssl genpkey -algorithm ed25519 -out pkcs8.pem 2>/dev/null"
                    " && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem 2>/dev/null"
                    " && openssl genrsa -traditional -out rsa.pem 2048 2>/dev/null"
                    " && ssh-keygen -q -t ed25519 -N '' -f id_ed25519 >/dev/null"
                    " && git init -q repo && echo 'aws_key=AKIAIOSFODNN7EXAMPLE' > repo/.git/creds"
                    " && cp repo/.git/creds repo/creds";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = ScanPath(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(Lines(*r), (std::vector<std::string>{
                           "ec.pem:1 private-key-block ----****",
                           "id_ed25519:1 private-key-block ----****",
                           "pkcs8.pem:1 private-key-block ----****",
                           "repo/.git/creds:1 aws-access-key aws_key=AKIA****",
                           "repo/creds:1 aws-access-key aws_key=AKIA****",
                           "rsa.pem:1 private-key-block ----****",
                       }));
  // A single file is reported by its base name, and a link given as the path is followed.
  fs::create_symlink(d + "/rsa.pem", dir_ + "/given");
  auto one = ScanPath(dir_ + "/given");
  ASSERT_TRUE(one);
  EXPECT_EQ(Lines(*one), (std::vector<std::string>{"rsa.pem:1 private-key-block ----****"}));
  // A linked folder given as the path is walked.
  fs::create_directory_symlink(d, dir_ + "/keylink");
  EXPECT_EQ(ScanPath(dir_ + "/keylink")->size(), 6u);
}

TEST_F(SecretScan, LimitsAndLineRules) {
  std::string head = "secret=\"0123456789abcdef\"\n";
  std::string exact = head + std::string(kSecretScanMaxFile - head.size(), 'x');
  Put("exact.txt", exact);
  Put("over.txt", exact + "x");
  Put("nul.txt", "token=\"aaaaaaaaaaaaaaaa\"\nxoxp-aaaaaaaaaaaa\nbin\0ary\nAKIAAAAAAAAAAAAAAAAA\n"s);
  Put("two.txt", "\n\nsecret: 'ghp_aaaaaaaaaaaaaaaaaaaaaaaa'");
  Put("long.txt", std::string(kSecretScanMaxLine + 1, 'a') + "\nAKIAAAAAAAAAAAAAAAAA\n");
  Put("edge.txt", std::string(kSecretScanMaxLine - 20, 'a') + "AKIAAAAAAAAAAAAAAAAA\n");  // exactly 1 MiB
  auto r = ScanPath(dir_);
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& f : *r) got.push_back(f.Path + ":" + std::to_string(f.Line) + " " + f.Rule);
  EXPECT_EQ(got, (std::vector<std::string>{"edge.txt:1 aws-access-key", "exact.txt:1 api-key-assign",
                                           "nul.txt:1 api-key-assign", "nul.txt:2 slack-token", "two.txt:3 github-pat",
                                           "two.txt:3 api-key-assign"}));
  EXPECT_EQ((*r)[5].Preview, "secret: '****'");  // the token rule masked it first
}

TEST_F(SecretScan, MissingPathHasNoFindings) {
  auto r = ScanPath(dir_ + "/absent");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

TEST(MaskPreview, MaskingAndLength) {
  struct Case {
    std::string line, want;
  };
  std::string forty(40, 'a');
  std::string sixty = std::string(20, 'b') + std::string(32, 'c') + std::string(8, 'd');
  Case cases[] = {
      {"  password = \"abcdefghijklmn\"  ", "pass****"},
      {"name: \"hello world!\" x", "name: \"****\" x"},
      {"short 'abc' AKIAAAAAAAAAAAAAAAAA", "short 'abc' AKIA****"},
      {forty, forty},
      {sixty, std::string(20, 'b') + "…" + std::string(8, 'd')},
  };
  for (const auto& c : cases) EXPECT_EQ(maskPreview(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace varnox::vault
