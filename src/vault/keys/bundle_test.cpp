#include "vault/keys/bundle_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "crypto/sm2.h"
#include "platform/process.h"
#include "vault/keys/key_custody_test_util.h"
#include "vault/keys/seal_internal.h"

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadTestFile;

platform::RunResult RunTool(std::vector<std::string> argv, std::string in = "") {
  auto r = platform::Run({.argv = std::move(argv),
                          .stdin_data = std::move(in),
                          .timeout = std::chrono::seconds(60),
                          .env = std::nullopt,
                          .cwd = ""});
  EXPECT_TRUE(r);
  return r ? *r : platform::RunResult{};
}

void Put(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

class Bundle : public testing::KeyHome {
 protected:
  void SetUp() override {
    KeyHome::SetUp();
    unsetenv("VARNOX_BUNDLE_KEY");
    unsetenv("VARNOX_BUNDLE_PUB");
    app_ = base_ + "/X.app";
    Put(app_ + "/Contents/Info.plist",
        "<?xml version=\"1.0\"?>\n<plist><dict>\n<key>CFBundleExecutable</key> <string> X "
        "</string>\n</dict></plist>\n");
    Put(app_ + "/Contents/Resources/AppIcon.icns", "icon");
    Put(app_ + "/Contents/MacOS/X", "main executable");
    Put(app_ + "/Contents/MacOS/helper", "helper executable");
    Put(app_ + "/Contents/Resources/.hidden", "hidden");
    Put(app_ + "/Contents/Resources/.d/inner", "inside a hidden folder");
    Put(app_ + "/Contents/Frameworks/Lib.framework/Lib", "framework");
    fs::create_symlink("helper", app_ + "/Contents/MacOS/link");
  }
  void TearDown() override {
    unsetenv("VARNOX_BUNDLE_KEY");
    unsetenv("VARNOX_BUNDLE_PUB");
    KeyHome::TearDown();
  }
  std::string Res(const std::string& name) const { return app_ + "/Contents/Resources/" + name; }
  // The seal pair with its pass stored in seal/.pass.
  void InitSeal() { ASSERT_TRUE(SealInit(paths_, "")) << "seal init"; }
  // BundleSigningKey, BundleSign and BundleSignSM2 as `bundle sign` runs them.
  BundleManifest SignApp(const std::string& app) {
    auto key = BundleSigningKey(paths_);
    EXPECT_TRUE(key) << key.error().message();
    auto m = BundleSign(app);
    EXPECT_TRUE(m) << m.error().message();
    auto st = BundleSignSM2(app, key->path, key->pass);
    EXPECT_TRUE(st) << st.error().message();
    return *m;
  }
  // The verdict's error ("" when it passed); its warnings, one per line, in warned_.
  std::string VerifyError(const std::string& app) {
    Warnings warnings;
    auto st = BundleVerify(app, &warnings);
    warned_.clear();
    for (const auto& w : warnings) warned_ += w + "\n";
    return st ? "" : st.error().message();
  }
  std::string warned_;

  std::string app_;
};

TEST_F(Bundle, SignsTheSelectedFilesAndVerifies) {
  InitSeal();
  auto key = BundleSigningKey(paths_);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->path, root_ + "/seal/seal.key");
  EXPECT_EQ(key->pass.view(), sealPassLookup(paths_).view());
  BundleManifest m = SignApp(app_);

  std::vector<std::string> files;
  for (const auto& [k, _] : m.Files) files.push_back(k);
  EXPECT_EQ(files, (std::vector<std::string>{"Contents/Frameworks/Lib.framework/Lib", "Contents/Info.plist",
                                             "Contents/MacOS/helper", "Contents/Resources/.d/inner",
                                             "Contents/Resources/AppIcon.icns"}));
  EXPECT_EQ(m.Version, 1);
  EXPECT_EQ(m.FileCount, 5);
  EXPECT_EQ(m.Root, m.Digest);
  for (const char* f : {"bundle.manifest.json", "bundle.manifest.sig", "bundle.pub"})
    EXPECT_EQ(ModeOf(Res(f)), 0644u) << f;

  // On disk: compact JSON, members in order.
  std::string text = ReadTestFile(Res("bundle.manifest.json"));
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"created_at\":\"" + m.CreatedAt + "\",\"file_count\":5,\"digest\":\"" +
                               m.Digest + "\",\"files\":{\"Contents/Frameworks/Lib.framework/Lib\":\""))
      << text;
  EXPECT_TRUE(text.ends_with("},\"root\":\"" + m.Digest + "\"}")) << text;

  // hashlib recomputes every file hash and the digest from the files themselves.
  auto py = RunTool({"/usr/bin/python3", "-c",
                     "import hashlib,json,sys,os\n"
                     "app=sys.argv[1]\n"
                     "m=json.load(open(os.path.join(app,'Contents/Resources/bundle.manifest.json')))\n"
                     "d=hashlib.sha256()\n"
                     "for p in sorted(m['files'], key=lambda s: s.encode()):\n"
                     "  h=hashlib.sha256(open(os.path.join(app,p),'rb').read()).hexdigest()\n"
                     "  assert h==m['files'][p], p\n"
                     "  d.update(p.encode()+b'\\0'+h.encode()+b'\\n')\n"
                     "print(d.hexdigest())\n",
                     app_});
  EXPECT_EQ(py.exit_code, 0) << py.err;
  EXPECT_EQ(py.out, m.Digest + "\n");

  // openssl checks the signature over the digest text with the standard signer ID.
  std::string sig_der = *HexDecode(ReadTestFile(Res("bundle.manifest.sig")));
  Put(base_ + "/sig.der", sig_der);
  Put(base_ + "/digest.txt", m.Digest);
  auto ossl = RunTool({"/usr/bin/openssl", "dgst", "-sm3", "-verify", root_ + "/seal/seal.pub", "-sigopt",
                       "distid:1234567812345678", "-signature", base_ + "/sig.der", base_ + "/digest.txt"});
  EXPECT_EQ(ossl.exit_code, 0) << ossl.err;
  EXPECT_EQ(ossl.out, "Verified OK\n");
  // bundle.pub is the seal's point.
  auto point = crypto::SM2PublicPoint(ReadTestFile(root_ + "/seal/seal.pub"));
  ASSERT_TRUE(point);
  EXPECT_EQ(ReadTestFile(Res("bundle.pub")), HexEncode(*point));

  EXPECT_EQ(VerifyError(app_), "");
}

TEST_F(Bundle, MainExecutableFallsBackToTheFolderName) {
  InitSeal();
  struct Case {
    std::string plist, excluded, kept;
  };
  Case cases[] = {
      {"bplist00 binary", "Contents/MacOS/X", "Contents/MacOS/Y"},
      {"<key>\n CFBundleExecutable</key>\n\t<string>Y</string>", "Contents/MacOS/Y", "Contents/MacOS/X"},
      // A blank before </key> is not the key.
      {"<key>CFBundleExecutable </key><string>Y</string>", "Contents/MacOS/X", "Contents/MacOS/Y"},
  };
  for (const auto& c : cases) {
    Put(app_ + "/Contents/Info.plist", c.plist);
    Put(app_ + "/Contents/MacOS/Y", "other");
    auto m = BundleSign(app_);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Files.count(c.excluded), 0u) << c.plist;
    EXPECT_EQ(m->Files.count(c.kept), 1u) << c.plist;
  }
}

TEST_F(Bundle, SigningRefusals) {
  // No seal key: refused before anything is written.
  auto key = BundleSigningKey(paths_);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().message().starts_with("bundle: 未找到整包 SM2 签名私钥 " + root_ +
                                                "/seal/seal.key。下一步: 1) varnox init"))
      << key.error().message();
  EXPECT_FALSE(fs::exists(Res("bundle.manifest.json")));

  InitSeal();
  std::string stored(sealPassLookup(paths_).view());
  setenv("VARNOX_SEAL_PASS", "wrong", 1);
  key = BundleSigningKey(paths_);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().message().starts_with("bundle: 签名私钥不可用（口令错或 PEM 损坏）: "))
      << key.error().message();
  unsetenv("VARNOX_SEAL_PASS");

  // No stored pass and none given.
  ASSERT_EQ(unlink((root_ + "/seal/.pass").c_str()), 0);
  key = BundleSigningKey(paths_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "bundle: 缺封装私钥口令（钥匙串条目 varnox/" + sealPassAccount(paths_) +
                                       " 与 seal/.pass 均无）。下一步: export VARNOX_SEAL_PASS=<口令> 后重试");

  // A keychain item that cannot be read.
  sealKeychain().use = [] { return true; };
  sealKeychain().get = [](std::string_view) -> Result<SecretBytes> { return Fail("keychain: locked"); };
  key = BundleSigningKey(paths_);
  ASSERT_FALSE(key);
  EXPECT_EQ(
      key.error().message(),
      "bundle: 无法读取封装私钥口令（钥匙串条目 varnox/" + sealPassAccount(paths_) +
          " 或 seal/.pass）：vault: 读封装私钥口令失败（拒绝生成新口令以免覆盖）: keychain: locked。下一步: export "
          "VARNOX_SEAL_PASS=<口令> 后重试");
  // VARNOX_SEAL_PASS is taken before any look-up.
  setenv("VARNOX_SEAL_PASS", stored.c_str(), 1);
  EXPECT_TRUE(BundleSigningKey(paths_));
  unsetenv("VARNOX_SEAL_PASS");
  ResetSealKeychainForTest();

  // Missing required file; a FIFO in a walked folder fails instead of blocking.
  fs::remove(Res("AppIcon.icns"));
  auto m = BundleSign(app_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "bundle: 缺少必需文件 Contents/Resources/AppIcon.icns");
  Put(Res("AppIcon.icns"), "icon");
  ASSERT_EQ(mkfifo((app_ + "/Contents/MacOS/fifo").c_str(), 0600), 0);
  m = BundleSign(app_);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "bundle: 读 Contents/MacOS/fifo 失败: not a regular file");
  EXPECT_FALSE(fs::exists(Res("bundle.manifest.json")));

  // Signing without a manifest.
  auto st = BundleSignSM2(app_, root_ + "/seal/seal.key", SecretBytes(stored));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bundle: 无清单，请先 bundle sign");
}

TEST_F(Bundle, OtherKeyFileByEnvironment) {
  std::string k = base_ + "/k.pem", kpub = base_ + "/k.pub";
  ASSERT_TRUE(crypto::SM2KeygenPEM(k, kpub, "kpass"));
  setenv("VARNOX_BUNDLE_KEY", k.c_str(), 1);
  setenv("VARNOX_SEAL_PASS", "kpass", 1);
  SignApp(app_);
  unsetenv("VARNOX_SEAL_PASS");
  // No seal pair: nothing to trust but what VARNOX_BUNDLE_PUB names.
  setenv("VARNOX_BUNDLE_PUB", kpub.c_str(), 1);
  EXPECT_EQ(VerifyError(app_), "");
  // The key's point in hex works as well.
  auto point = crypto::SM2PublicPoint(ReadTestFile(kpub));
  ASSERT_TRUE(point);
  Put(base_ + "/k.hex", HexEncode(point->substr(1)) + "\n");
  setenv("VARNOX_BUNDLE_PUB", (base_ + "/k.hex").c_str(), 1);
  EXPECT_EQ(VerifyError(app_), "");
  // A configured trusted key that cannot be read or parsed fails closed.
  setenv("VARNOX_BUNDLE_PUB", (base_ + "/none").c_str(), 1);
  EXPECT_TRUE(VerifyError(app_).starts_with("bundle: 读可信公钥 " + base_ + "/none 失败: open ")) << VerifyError(app_);
  Put(base_ + "/junk", "zz");
  setenv("VARNOX_BUNDLE_PUB", (base_ + "/junk").c_str(), 1);
  EXPECT_EQ(VerifyError(app_), "bundle: 可信公钥 " + base_ + "/junk 无法解析（需 SM2 公钥 PEM 或 hex）");
  // The seal pair of the home is trusted when nothing is configured: k's signature is not
  // the home's.
  unsetenv("VARNOX_BUNDLE_PUB");
  InitSeal();
  EXPECT_EQ(VerifyError(app_), "bundle: bundle.pub 不是可信签名公钥（VARNOX_BUNDLE_PUB 或 seal/seal.pub），拒绝放行");
}

// Each case starts from a freshly signed bundle and changes it.
TEST_F(Bundle, VerifyRefusals) {
  InitSeal();
  std::string other = base_ + "/other.pem", other_pub = base_ + "/other.pub";
  ASSERT_TRUE(crypto::SM2KeygenPEM(other, other_pub, "o"));
  auto manifest = [&] { return *ParseBundleManifest(ReadTestFile(Res("bundle.manifest.json"))); };
  auto rewrite = [&](const BundleManifest& m) { Put(Res("bundle.manifest.json"), JsonCompact(m.ToJson())); };
  auto signWithOther = [&] {
    auto m = manifest();
    auto sig = crypto::SM2SignPEMZA(other, "o", m.Digest);
    auto pub = crypto::SM2PublicRawFromPEM(other, "o");
    Put(Res("bundle.manifest.sig"), HexEncode(*sig));
    Put(Res("bundle.pub"), HexEncode(*pub));
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string want;  // empty: passes
    std::string warning = "";
  };
  const std::string helper = app_ + "/Contents/MacOS/helper";
  Case cases[] = {
      {"untouched", [] {}, ""},
      {"one byte of a listed file", [&] { Put(helper, "helper executablE"); },
       "bundle: Contents/MacOS/helper 哈希不符"},
      {"an added file", [&] { Put(app_ + "/Contents/MacOS/new", "n"); }, ""},
      {"listed file gone", [&] { fs::remove(helper); }, "bundle: 缺少 Contents/MacOS/helper"},
      {"listed file is a link now",
       [&] {
         fs::remove(helper);
         fs::create_symlink("X", helper);
       },
       "bundle: 缺少 Contents/MacOS/helper"},
      {"no manifest", [&] { fs::remove(Res("bundle.manifest.json")); }, "bundle: 无清单 bundle.manifest.json"},
      {"manifest not JSON", [&] { Put(Res("bundle.manifest.json"), "{"); }, "bundle: 清单解析失败: "},
      {"files of the wrong type", [&] { Put(Res("bundle.manifest.json"), "{\"files\":[]}"); },
       "bundle: 清单解析失败: files 不是对象"},
      {"no files", [&] { Put(Res("bundle.manifest.json"), "{\"version\":1,\"files\":{}}"); }, "bundle: 清单为空"},
      {"path leaving the bundle",
       [&] {
         auto m = manifest();
         m.Files["../../etc/passwd"] = std::string(64, '0');
         rewrite(m);
       },
       "bundle: 清单路径非法: \"../../etc/passwd\""},
      {"absolute path",
       [&] {
         auto m = manifest();
         m.Files["/etc/passwd"] = std::string(64, '0');
         rewrite(m);
       },
       "bundle: 清单路径非法: \"/etc/passwd\""},
      {"dot element",
       [&] {
         auto m = manifest();
         m.Files["Contents/./Info.plist"] = std::string(64, '0');
         rewrite(m);
       },
       "bundle: 清单路径非法: \"Contents/./Info.plist\""},
      {"FIFO listed",
       [&] {
         ASSERT_EQ(mkfifo((app_ + "/Contents/MacOS/fifo").c_str(), 0600), 0);
         auto m = manifest();
         m.Files["Contents/MacOS/fifo"] = std::string(64, '0');
         rewrite(m);
       },
       "bundle: 缺少 Contents/MacOS/fifo"},
      {"no bundle.pub, signature there", [&] { fs::remove(Res("bundle.pub")); },
       "bundle: 缺 bundle.pub（签名公钥），拒绝放行；请用 package-app.sh 重打包"},
      {"no signature", [&] { fs::remove(Res("bundle.manifest.sig")); }, "bundle: 有公钥无签名"},
      {"public key not hex", [&] { Put(Res("bundle.pub"), "xyz"); }, "bundle: 公钥非 hex"},
      {"signature not hex", [&] { Put(Res("bundle.manifest.sig"), "xyz"); }, "bundle: 签名非 hex"},
      {"empty public key", [&] { Put(Res("bundle.pub"), " \n"); }, "bundle: 公钥为空"},
      {"public key as 64 bytes or DER still trusted",
       [&] {
         auto point = *HexDecode(ReadTestFile(Res("bundle.pub")));
         Put(Res("bundle.pub"), HexEncode(point.substr(1)));
       },
       ""},
      {"re-signed with another key", signWithOther,
       "bundle: bundle.pub 不是可信签名公钥（VARNOX_BUNDLE_PUB 或 seal/seal.pub），拒绝放行"},
      {"genuine digest and signature over edited files and hashes",
       [&] {
         Put(helper, "evil helper");
         auto m = manifest();
         m.Files["Contents/MacOS/helper"] = HexEncode(crypto::SHA256("evil helper"));
         rewrite(m);
       },
       "bundle: SM2 签名无效: crypto: rawpub ZA verify failed",
       "bundle: warning: digest 字段与旧算法不一致（以文件清单重算值验签）\n"},
      {"empty digest field verifies without a warning",
       [&] {
         auto m = manifest();
         m.Digest.clear();
         rewrite(m);
       },
       ""},
  };
  for (auto& c : cases) {
    fs::remove_all(app_ + "/Contents/MacOS/new");
    fs::remove(app_ + "/Contents/MacOS/fifo");
    fs::remove(helper);
    Put(helper, "helper executable");
    SignApp(app_);
    c.change();
    auto t0 = std::chrono::steady_clock::now();
    std::string got = VerifyError(app_);
    const std::string& err = warned_;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.name;
    if (c.want.empty())
      EXPECT_EQ(got, "") << c.name;
    else
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    EXPECT_EQ(err, c.warning) << c.name;
  }
}

TEST_F(Bundle, UntrustedKeyOnlyWarns) {
  // No seal pair and no VARNOX_BUNDLE_PUB: bundle.pub is used as found, with a warning.
  std::string k = base_ + "/k.pem";
  ASSERT_TRUE(crypto::SM2KeygenPEM(k, base_ + "/k.pub", "kpass"));
  setenv("VARNOX_BUNDLE_KEY", k.c_str(), 1);
  setenv("VARNOX_SEAL_PASS", "kpass", 1);
  SignApp(app_);
  EXPECT_EQ(VerifyError(app_), "");
  EXPECT_EQ(warned_,
            "bundle: warning: 无可信签名公钥（未设 VARNOX_BUNDLE_PUB，也无 seal/seal.pub），bundle.pub 未经核对\n");
}

}  // namespace
}  // namespace varnox::vault
