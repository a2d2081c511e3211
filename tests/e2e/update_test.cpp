// The release-feed tool of the built varnox: keygen, make-feed, sign-feed and verify-feed,
// with the signatures checked by python3-cryptography and openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;
using e2e::Out;

class UpdateTool : public e2e::HomeTest {
 protected:
  std::string P(const std::string& name) const { return base_ + "/" + name; }
  // Makes k/ with a key pair and f.json signed into f.sig; returns the public key's hex.
  std::string SignedFeed() {
    auto r = Run({"update", "keygen", "--dir", P("k")});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string pub = Slurp(P("k/update.pub")).substr(0, 64);
    r = Run({"update", "make-feed", "--version", "1.2.3", "--url", "https://h/x.zip", "--sha256", std::string(64, 'A'),
             "--size", "10", "--out", P("f.json")});
    EXPECT_EQ(r.code, 0) << r.err;
    r = Run({"update", "sign-feed", "--feed", P("f.json"), "--key", P("k/update.key"), "--out", P("f.sig")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "update sign-feed OK: " + P("f.sig") + "\n");
    return pub;
  }
};

TEST_F(UpdateTool, KeygenMakeSignVerify) {
  auto r = Run({"update", "keygen", "--dir", P("k")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string pub = Slurp(P("k/update.pub"));
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(r.out, "update keygen OK\n  key: " + P("k") + "/update.key（0600，务必离线备份）\n  pub: " + P("k") +
                       "/update.pub\n  pub_hex: " + pub.substr(0, 64) + "\n");
  EXPECT_EQ(Mode(P("k/update.key")), 0600u);
  EXPECT_EQ(Mode(P("k/update.pub")), 0644u);
  r = Run({"update", "keygen", "--dir", P("k")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: update: " + P("k") +
                                "/update.key 已存在（拒绝静默换钥；确需重生成请 --force 并重新分发 App）\n"))
      << r.err;
  r = Run({"update", "keygen", "--force", "--dir", P("k")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(Slurp(P("k/update.pub")), pub);
  // The home is never touched.
  EXPECT_FALSE(Exists(root_));

  r = Run({"update", "make-feed", "--version", "1.2.3", "--url", "https://h/x.zip", "--sha256", std::string(64, 'A'),
           "--size", "10", "--out", P("f.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "update make-feed OK: " + P("f.json") + "\n");
  EXPECT_TRUE(std::regex_match(Slurp(P("f.json")),
                               std::regex("\\{\n  \"version\": \"1\\.2\\.3\",\n  \"min_version\": \"\",\n  \"url\": "
                                          "\"https://h/x\\.zip\",\n  \"sha256\": \"a{64}\",\n  \"size\": 10,\n  "
                                          "\"published_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n\\}\n")))
      << Slurp(P("f.json"));
  EXPECT_EQ(Mode(P("f.json")), 0644u);

  r = Run({"update", "sign-feed", "--feed", P("f.json"), "--key", P("k/update.key"), "--out", P("f.sig")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string sig = Slurp(P("f.sig"));
  ASSERT_EQ(sig.size(), 129u);
  EXPECT_EQ(sig.back(), '\n');

  std::string pub_hex = Slurp(P("k/update.pub")).substr(0, 64);
  for (const std::string& key : {P("k/update.pub"), pub_hex}) {
    r = Run({"update", "verify-feed", "--feed", P("f.json"), "--sig", P("f.sig"), "--pub", key});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "feed_ok version=1.2.3 min_version= size=10\n");
  }

  // python3-cryptography and openssl accept the signature over the file's exact bytes.
  auto py = Exec({"/usr/bin/python3", "-c",
                  "import sys\n"
                  "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
                  "pub=bytes.fromhex(open(sys.argv[1]).read().strip())\n"
                  "sig=bytes.fromhex(open(sys.argv[2]).read().strip())\n"
                  "Ed25519PublicKey.from_public_bytes(pub).verify(sig, open(sys.argv[3],'rb').read())\n"
                  "print('ok')\n",
                  P("k/update.pub"), P("f.sig"), P("f.json")});
  EXPECT_EQ(py.out, "ok\n") << py.err;
  auto der =
      Exec({"/usr/bin/python3", "-c",
            "import sys\n"
            "open(sys.argv[2],'wb').write(bytes.fromhex('302a300506032b6570032100'+open(sys.argv[1]).read().strip()))\n"
            "open(sys.argv[4],'wb').write(bytes.fromhex(open(sys.argv[3]).read().strip()))\n",
            P("k/update.pub"), P("pub.der"), P("f.sig"), P("sig.bin")});
  ASSERT_EQ(der.code, 0) << der.err;
  auto ossl = Exec({"/usr/bin/openssl", "pkeyutl", "-verify", "-pubin", "-inkey", P("pub.der"), "-keyform", "DER",
                    "-rawin", "-in", P("f.json"), "-sigfile", P("sig.bin")});
  EXPECT_EQ(ossl.code, 0) << ossl.err << ossl.out;

  // One byte changed after signing.
  std::string feed = Slurp(P("f.json"));
  feed[feed.find("10")] = '9';
  WriteFile(P("f.json"), feed);
  r = Run({"update", "verify-feed", "--feed", P("f.json"), "--sig", P("f.sig"), "--pub", P("k/update.pub")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: update: feed 签名校验失败（清单被篡改或密钥不匹配）\n")) << r.err;
}

TEST_F(UpdateTool, SignedButInvalidFeedAndForeignKeys) {
  std::string pub = SignedFeed();
  // A feed that breaks a rule, validly signed with a key openssl made.
  ASSERT_EQ(Exec({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", P("o.pem")}).code, 0);
  WriteFile(P("bad.json"),
            "{\"version\":\"1.2\",\"url\":\"https://h/x\",\"sha256\":\"" + std::string(64, 'a') + "\",\"size\":10}\n");
  ASSERT_EQ(Exec({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", P("o.pem"), "-rawin", "-in", P("bad.json"), "-out",
                  P("bad.bin")})
                .code,
            0);
  auto hex = Exec({"/usr/bin/python3", "-c",
                   "import sys,subprocess\n"
                   "open(sys.argv[2],'w').write(open(sys.argv[1],'rb').read().hex()+'\\n')\n"
                   "der=subprocess.run(['/usr/bin/openssl','pkey','-in',sys.argv[3],'-pubout','-outform','DER'],"
                   "capture_output=True,check=True).stdout\n"
                   "print(der[12:].hex())\n",
                   P("bad.bin"), P("bad.sig"), P("o.pem")});
  ASSERT_EQ(hex.code, 0) << hex.err;
  std::string opub = hex.out.substr(0, 64);
  auto r = Run({"update", "verify-feed", "--feed", P("bad.json"), "--sig", P("bad.sig"), "--pub", opub});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: update: version 非法（需 x.y.z）: \"1.2\"\n")) << r.err;
  // sign-feed signs only a valid feed.
  r = Run({"update", "sign-feed", "--feed", P("bad.json"), "--key", P("k/update.key"), "--out", P("x.sig")});
  EXPECT_TRUE(r.err.starts_with("error: update: version 非法（需 x.y.z）: \"1.2\"\n")) << r.err;
  EXPECT_FALSE(Exists(P("x.sig")));
  // The wrong key.
  r = Run({"update", "verify-feed", "--feed", P("f.json"), "--sig", P("f.sig"), "--pub", opub});
  EXPECT_TRUE(r.err.starts_with("error: update: feed 签名校验失败（清单被篡改或密钥不匹配）\n")) << r.err;
  (void)pub;
}

TEST_F(UpdateTool, WordsAndFlagRules) {
  const std::string sha = std::string(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  Case cases[] = {
      {{"update"},
       "error: usage: varnox update keygen|sign-feed|verify-feed|make-feed\n  keygen --dir <dir> [--force]\n  "
       "sign-feed "
       "--feed <json> --key <update.key> --out <sig>\n  verify-feed --feed <json> --sig <sig> --pub <hex|file>\n  "
       "make-feed --version <v> --min-version <v> --url <zip-url> --sha256 <hex> --size <n> [--notes <text>] --out "
       "<json>\n"},
      {{"update", "bogus"}, "error: update: 未知子命令 bogus\n"},
      {{"update", "keygen"}, "error: update keygen: 需要 --dir\n"},
      {{"update", "keygen", "--dir"}, "error: update keygen: 需要 --dir\n"},
      {{"update", "sign-feed", "--feed", "f", "--key", "k", "--out"},
       "error: update sign-feed: 需要 --feed/--key/--out\n"},
      {{"update", "verify-feed", "--feed", "f", "--sig", "s"}, "error: update verify-feed: 需要 --feed/--sig/--pub\n"},
      {{"update", "make-feed", "--version", "1.2.3", "--url", "https://h/x", "--sha256", sha, "--out", "o"},
       "error: update make-feed: 需要 --version/--url/--sha256/--size/--out（--min-version 可选）\n"},
      {{"update", "make-feed", "--version", "1.2.3", "--url", "https://h/x", "--sha256", sha, "--size", "0", "--out",
        "o"},
       "error: update make-feed: --size 非法: \"0\"\n"},
      {{"update", "make-feed", "--version", "1.2.3", "--url", "https://h/x", "--sha256", sha, "--size", "-3", "--out",
        "o"},
       "error: update make-feed: --size 非法: \"-3\"\n"},
      {{"update", "make-feed", "--version", "1.2.3", "--url", "https://h/x", "--sha256", sha, "--size", "ten", "--out",
        "o"},
       "error: update make-feed: --size 非法: \"ten\"\n"},
      {{"update", "make-feed", "--version", "1.2", "--url", "https://h/x", "--sha256", sha, "--size", "1", "--out",
        "o"},
       "error: update: version 非法（需 x.y.z）: \"1.2\"\n"},
      {{"update", "make-feed", "--version", "1.2.3", "--url", "ftp://h/x", "--sha256", sha, "--size", "1", "--out",
        "o"},
       "error: update: 仅允许 https://、file:// 或 Tailscale 内网 http:// 更新包: \"ftp://h/x\"\n"},
  };
  for (auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  EXPECT_FALSE(Exists(base_ + "/o"));
  EXPECT_FALSE(Exists(home_ + "/o"));
  // The first occurrence of a flag counts; --min-version and --notes are written.
  auto r = Run({"update", "make-feed", "--version", "2.0.0", "--version", "9.9.9", "--min-version", "1.0.0", "--url",
                "http://h/x", "--sha256", sha, "--size", "+5", "--notes", "n", "--out", P("g.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string g = Slurp(P("g.json"));
  EXPECT_NE(g.find("\"version\": \"2.0.0\",\n  \"min_version\": \"1.0.0\""), std::string::npos) << g;
  EXPECT_TRUE(g.ends_with("\",\n  \"notes\": \"n\"\n}\n")) << g;
}

}  // namespace
