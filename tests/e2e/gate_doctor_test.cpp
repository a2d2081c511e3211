// `gate doctor` through the built varnox. Every run gets a private, empty /tmp (its own mount
// namespace), so that key material other programs leave in the shared /tmp stays out of the
// report; the home therefore lies under /var/tmp.
#include <gtest/gtest.h>
#include <unistd.h>

#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNoCode = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};
constexpr char kGateUsage[] = "error: usage: varnox gate doctor [--json] | varnox gate reclaim --path <p>...";

class GateDoctor : public e2e::HomeTest {
 protected:
  std::string BaseDir() const override { return "/var/tmp"; }
  // varnox with the words, in a mount namespace of its own with a fresh /tmp; prefix runs
  // it through another program (setpriv) inside that namespace.
  e2e::Out V(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                     "mount -t tmpfs tmpfs /tmp && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    argv.push_back(Bin("bin/varnox"));
    argv.insert(argv.end(), args.begin(), args.end());
    return Exec(argv, kNoCode);
  }
  void SetUp() override {
    HomeTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /tmp";
  }
};

TEST_F(GateDoctor, CleanHomeTextAndJSONAndUsage) {
  ASSERT_EQ(V({"init"}).code, 0);
  auto text = V({"gate", "doctor"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "gate doctor Total=0\n");
  const std::string json = "{\n  \"findings\": null,\n  \"total\": 0\n}\n";
  EXPECT_EQ(V({"gate", "doctor", "--json"}).out, json);
  auto twice = V({"gate", "doctor", "--json", "--json"});
  EXPECT_EQ(twice.code, 0);
  EXPECT_EQ(twice.out, json);
  auto upper = V({"gate", "doctor", "--JSON"});
  EXPECT_EQ(upper.code, 1);
  EXPECT_EQ(upper.out, "");
  EXPECT_NE(upper.err.find("error: usage: varnox gate doctor [--json]\n"), std::string::npos) << upper.err;
  for (auto words : {std::vector<std::string>{"gate"}, std::vector<std::string>{"gate", "x"}}) {
    auto u = V(words);
    EXPECT_EQ(u.code, 1);
    EXPECT_NE(u.err.find(kGateUsage), std::string::npos) << u.err;
  }
}

TEST_F(GateDoctor, FindingsPrintedThenTheCommandFails) {
  ASSERT_EQ(V({"init"}).code, 0);
  WriteFile(root_ + "/backups/export-x", "");
  auto one = V({"gate", "doctor"});
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.out, "[HIGH] plaintext-residue  " + root_ + "/backups/export-x\ngate doctor Total=1\n");
  EXPECT_NE(one.err.find("error: gate: 1 项发现"), std::string::npos) << one.err;

  // A fixable finding prints its fix; the JSON form fails the same way.
  WriteFile(root_ + "/gateway/transformer.json", "{}");
  auto two = V({"gate", "doctor"});
  EXPECT_EQ(two.code, 1);
  EXPECT_NE(two.out.find("[MID] gateway-mask-disabled  transformer.json 的 transformer.enabled=false：Agent "
                         "出站请求的密钥/语义敏感值将**原样**发往上游。 Fix: [manual] 在 "
                         "App「网关」页重新打开「出口变形」（或把 transformer.json 改成 \"enabled\": true）\n"),
            std::string::npos)
      << two.out;
  EXPECT_NE(two.out.find("gate doctor Total=2\n"), std::string::npos);
  auto j = V({"gate", "doctor", "--json"});
  EXPECT_EQ(j.code, 1);
  auto parsed = varnox::ParseJson(j.out);
  ASSERT_TRUE(parsed) << j.out;
  EXPECT_EQ((*parsed)["total"], 2);
  EXPECT_EQ((*parsed)["findings"][0]["id"], "plaintext-residue");
  EXPECT_FALSE((*parsed)["findings"][0].contains("path"));
  EXPECT_NE(j.err.find("error: gate: 2 项发现"), std::string::npos);
}

TEST_F(GateDoctor, DeniedLeakRootAsAnotherUser) {
  ASSERT_EQ(std::system(("chown -R 65534 '" + base_ + "'").c_str()), 0);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  auto init = V({"init"}, nobody);
  ASSERT_EQ(init.code, 0) << init.err;
  std::string desktop = home_ + "/Desktop";
  fs::create_directories(desktop);
  ASSERT_EQ(std::system(("chown 65534 '" + desktop + "' && chmod 000 '" + desktop + "'").c_str()), 0);
  auto r = V({"gate", "doctor"}, nobody);
  EXPECT_EQ(r.code, 1);
  size_t n = 0;
  for (size_t at = r.out.find("leak-root-denied"); at != std::string::npos; at = r.out.find("leak-root-denied", at + 1))
    ++n;
  EXPECT_EQ(n, 1u) << r.out;
  EXPECT_NE(r.out.find("[HIGH] leak-root-denied  " + desktop + "："), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("授权：系统设置 → 隐私与安全性 → "
                       "完全磁盘访问权限（x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles）"),
            std::string::npos);
}

}  // namespace
