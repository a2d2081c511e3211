// The maintenance commands of the built varnox in a throwaway home: bundle sign and verify on
// a fixture app bundle (checked with hashlib and openssl), the audit anchor backfill
// (checked with a Python recomputation) and the presence flag.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "base/json.h"
#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;
using e2e::Out;

const std::string kBundleUsage =
    "error: usage: varnox bundle sign <app>|--app <path> [--key <pem>]\n"
    "       varnox bundle verify --app <path>\n"
    "  sign   重算清单（Info.plist/图标/嵌套二进制）并用 SM2 重签（密钥默认 ~/.varnox/seal/seal.key，\n"
    "         口令取 VARNOX_SEAL_PASS 或钥匙串；--key 可指定 PEM 私钥）\n"
    "  verify 逐文件哈希 + SM2 验签；缺 bundle.pub/签名一律拒绝（fail-closed）\n";

class Maintenance : public e2e::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    app_ = base_ + "/X.app";
    WriteFile(app_ + "/Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key> <string> X </string></dict></plist>\n");
    WriteFile(app_ + "/Contents/Resources/AppIcon.icns", "icon");
    WriteFile(app_ + "/Contents/MacOS/X", "main");
    WriteFile(app_ + "/Contents/MacOS/helper", "helper");
    WriteFile(app_ + "/Contents/Resources/.hidden", "hidden");
    WriteFile(app_ + "/Contents/Resources/.d/inner", "inner");
    WriteFile(app_ + "/Contents/Frameworks/F.framework/F", "framework");
    fs::create_symlink("helper", app_ + "/Contents/MacOS/link");
  }
  Out Tool(std::vector<std::string> argv) { return Exec(std::move(argv)); }
  std::string Res(const std::string& f) const { return app_ + "/Contents/Resources/" + f; }
  void InitWithSeal() {
    auto r = Run({"init"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run({"seal", "init"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  std::string app_;
};

TEST_F(Maintenance, BundleSignAndVerify) {
  InitWithSeal();
  auto r = Run({"bundle", "sign", app_});
  ASSERT_EQ(r.code, 0) << r.err;
  // The manifest as indented JSON, then the OK line.
  std::string manifest = Slurp(Res("bundle.manifest.json"));
  auto m = varnox::ParseJson(manifest);
  ASSERT_TRUE(m);
  std::string digest = (*m)["digest"];
  EXPECT_EQ(r.out, varnox::JsonRecord(*m) + "\nbundle sign OK: files=5 digest=" + digest.substr(0, 16) +
                       "，SM2 清单已重签（key=" + root_ + "/seal/seal.key）\n");
  std::vector<std::string> keys;
  for (auto it = m->begin(); it != m->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "created_at", "file_count", "digest", "files", "root"}));
  std::vector<std::string> files;
  for (auto it = (*m)["files"].begin(); it != (*m)["files"].end(); ++it) files.push_back(it.key());
  EXPECT_EQ(files, (std::vector<std::string>{"Contents/Frameworks/F.framework/F", "Contents/Info.plist",
                                             "Contents/MacOS/helper", "Contents/Resources/.d/inner",
                                             "Contents/Resources/AppIcon.icns"}));
  EXPECT_TRUE(
      std::regex_match(std::string((*m)["created_at"]), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));

  // hashlib over the files on disk gives the same digest.
  auto py = Tool({"/usr/bin/python3", "-c",
                  "import hashlib,sys,os\n"
                  "app=sys.argv[1]\n"
                  "names=['Contents/Frameworks/F.framework/F','Contents/Info.plist','Contents/MacOS/helper',"
                  "'Contents/Resources/.d/inner','Contents/Resources/AppIcon.icns']\n"
                  "d=hashlib.sha256()\n"
                  "for p in names:\n"
                  "  h=hashlib.sha256(open(os.path.join(app,p),'rb').read()).hexdigest()\n"
                  "  d.update(p.encode()+b'\\0'+h.encode()+b'\\n')\n"
                  "print(d.hexdigest())\n",
                  app_});
  EXPECT_EQ(py.out, digest + "\n") << py.err;
  // openssl with the standard signer ID accepts the signature over the digest text.
  auto der = Tool({"/usr/bin/python3", "-c",
                   "import sys;open(sys.argv[2],'wb').write(bytes.fromhex(open(sys.argv[1]).read()))",
                   Res("bundle.manifest.sig"), base_ + "/sig.der"});
  ASSERT_EQ(der.code, 0) << der.err;
  WriteFile(base_ + "/digest.txt", digest);
  auto ossl = Tool({"/usr/bin/openssl", "dgst", "-sm3", "-verify", root_ + "/seal/seal.pub", "-sigopt",
                    "distid:1234567812345678", "-signature", base_ + "/sig.der", base_ + "/digest.txt"});
  EXPECT_EQ(ossl.code, 0) << ossl.err;

  for (auto args : {std::vector<std::string>{"bundle", "verify", app_},
                    std::vector<std::string>{"bundle", "verify", "--app", app_}}) {
    auto v = Run(args);
    EXPECT_EQ(v.code, 0) << v.err;
    EXPECT_EQ(v.out, "bundle verify OK\n");
    EXPECT_EQ(v.err, "");
  }

  // One changed byte of a listed file.
  WriteFile(app_ + "/Contents/MacOS/helper", "helpeR");
  auto v = Run({"bundle", "verify", app_});
  EXPECT_EQ(v.code, 1);
  EXPECT_TRUE(v.err.starts_with("error: bundle: Contents/MacOS/helper 哈希不符\n")) << v.err;
  WriteFile(app_ + "/Contents/MacOS/helper", "helper");

  // A bundle signed by another key (bundle.pub replaced) is refused while seal.pub is the
  // trusted key; with VARNOX_BUNDLE_PUB naming that key, it passes.
  ASSERT_EQ(Tool({"/usr/bin/openssl", "genpkey", "-algorithm", "SM2", "-out", base_ + "/k0.pem"}).code, 0);
  ASSERT_EQ(Tool({"/usr/bin/openssl", "pkcs8", "-topk8", "-in", base_ + "/k0.pem", "-v2", "aes-256-cbc", "-passout",
                  "pass:kpass", "-out", base_ + "/k.pem"})
                .code,
            0);
  ASSERT_EQ(Tool({"/usr/bin/openssl", "pkey", "-in", base_ + "/k0.pem", "-pubout", "-out", base_ + "/k.pub"}).code, 0);
  r = Run({"bundle", "sign", "--app", app_, "--key", base_ + "/k.pem"}, {"VARNOX_SEAL_PASS=kpass"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("（key=" + base_ + "/k.pem）\n"), std::string::npos) << r.out;
  v = Run({"bundle", "verify", app_});
  EXPECT_EQ(v.code, 1);
  EXPECT_TRUE(
      v.err.starts_with("error: bundle: bundle.pub 不是可信签名公钥（VARNOX_BUNDLE_PUB 或 seal/seal.pub），拒绝放行\n"))
      << v.err;
  v = Run({"bundle", "verify", app_}, {"VARNOX_BUNDLE_PUB=" + base_ + "/k.pub"});
  EXPECT_EQ(v.code, 0) << v.err;

  // A wrong pass is found before any manifest is written.
  fs::remove(Res("bundle.manifest.json"));
  r = Run({"bundle", "sign", app_}, {"VARNOX_SEAL_PASS=wrong"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: bundle: 签名私钥不可用（口令错或 PEM 损坏）: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Exists(Res("bundle.manifest.json")));
}

TEST_F(Maintenance, BundleWordsAndRefusals) {
  auto r = Run({"bundle"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with(kBundleUsage)) << r.err;
  for (auto args : {std::vector<std::string>{"bundle", "verify"}, std::vector<std::string>{"bundle", "bogus"},
                    std::vector<std::string>{"bundle", "verify", "--app"}}) {
    r = Run(args);
    EXPECT_TRUE(r.err.starts_with("error: bundle: 需要 --app <path>（或位置参数 <app>）\n")) << r.err;
  }
  r = Run({"bundle", "Sign", app_});
  EXPECT_TRUE(r.err.starts_with("error: bundle: 未知子命令 Sign\n")) << r.err;

  // verify never runs the home's start-up work: no home appears.
  r = Run({"bundle", "verify", app_});
  EXPECT_TRUE(r.err.starts_with("error: bundle: 无清单 bundle.manifest.json\n")) << r.err;
  EXPECT_FALSE(Exists(root_));

  // No seal key: refused, nothing written.
  r = Run({"bundle", "sign", app_});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: bundle: 未找到整包 SM2 签名私钥 " + root_ + "/seal/seal.key。")) << r.err;
  EXPECT_FALSE(Exists(Res("bundle.manifest.json")));

  InitWithSeal();
  fs::remove(Res("AppIcon.icns"));
  r = Run({"bundle", "sign", app_});
  EXPECT_TRUE(r.err.starts_with("error: bundle: 缺少必需文件 Contents/Resources/AppIcon.icns\n")) << r.err;
}

TEST_F(Maintenance, AuditBackfillAnchors) {
  auto r = Run({"init"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string audit = root_ + "/audit";
  ASSERT_TRUE(Exists(audit + "/vault.anchor"));
  fs::remove(audit + "/vault.anchor");
  WriteFile(audit + "/app.jsonl", "{\"event\":\"old\"}\nplain text\n");

  r = Run({"audit", "backfill-anchors"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "anchored vault.jsonl\naudit: 补齐 1 个锚点\n");
  EXPECT_FALSE(Exists(audit + "/app.anchor"));
  // Python recomputes the anchor's fields from the stream.
  auto py = Exec({"/usr/bin/python3", "-c",
                  "import json,sys,os\n"
                  "s=sys.argv[1]\n"
                  "raw=open(s,'rb').read()\n"
                  "lines=raw.split(b'\\n')\n"
                  "if lines and lines[-1]==b'': lines.pop()\n"
                  "hs=[]\n"
                  "for l in lines:\n"
                  "  try:\n"
                  "    j=json.loads(l)\n"
                  "  except Exception:\n"
                  "    continue\n"
                  "  if isinstance(j,dict) and 'hash' in j: hs.append(j['hash'])\n"
                  "a=json.load(open(s[:-len('.jsonl')]+'.anchor'))\n"
                  "want={'first_hash':hs[0],'lines':len(lines),'last_hash':hs[-1],'size':len(raw)}\n"
                  "got={k:a[k] for k in want}\n"
                  "assert got==want,(got,want)\n"
                  "assert list(a)==['first_hash','lines','last_hash','size','updated_at'],list(a)\n"
                  "print('ok')\n",
                  audit + "/vault.jsonl"});
  EXPECT_EQ(py.out, "ok\n") << py.err;

  r = Run({"audit", "backfill-anchors"});
  EXPECT_EQ(r.out, "audit: 补齐 0 个锚点\n");
  for (auto args : {std::vector<std::string>{"audit"}, std::vector<std::string>{"audit", "backfill"}}) {
    r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(
        r.err.starts_with("error: usage: varnox audit backfill-anchors（给旧版无锚点但有哈希链的审计流补当前锚点）\n"))
        << r.err;
  }
}

TEST_F(Maintenance, PresenceFlag) {
  std::string flag = root_ + "/presence.enabled";
  ASSERT_EQ(Run({"init"}).code, 0);
  auto r = Run({"presence", "enable"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "presence enabled\n");
  EXPECT_EQ(Slurp(flag), "1");
  EXPECT_EQ(Mode(flag), 0600u);
  EXPECT_EQ(Run({"presence", "status"}).out, "presence_enabled= true\n");
  for (int i = 0; i < 2; ++i) {
    r = Run({"presence", "disable"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "presence disabled\n");
  }
  EXPECT_FALSE(Exists(flag));
  EXPECT_EQ(Run({"presence", "status", "extra"}).out, "presence_enabled= false\n");
  r = Run({"presence", "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: presence: 未知子命令\n")) << r.err;
  r = Run({"presence"});
  EXPECT_TRUE(r.err.starts_with("error: usage: varnox presence enable|disable|status\n")) << r.err;
}

}  // namespace
