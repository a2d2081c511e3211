// The key-custody commands of the built varnox in a throwaway home: init and its files,
// passphrase mode through every passphrase source, the signed-app rule of passwd and seal
// remove (refused from here, passed under a stand-in-signed test bundle), the seal and key
// registry commands, acl, and recover legacy on a home of the older layout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "e2e_home.h"

namespace {

namespace fs = std::filesystem;
using varnox::ParseJson;

using e2e::Out;

const std::string kAppOnlyHint = "下一步: 1) 在 Varnox 界面操作  2) 后台 CLI 不可代替 App 按钮\n";
const std::string kWrongPass = "vault: 口令错误或未提供（已启用口令封包）。请在界面输入正确口令后重试";

class KeyCustody : public e2e::HomeTest {
 protected:
  std::vector<std::string> Env(const std::vector<std::string>& extra) const override {
    std::vector<std::string> env = {"VARNOX_TEST_APP_BUNDLE_PREFIX=" + base_ + "/Varnox.app/Contents/"};
    env.insert(env.end(), extra.begin(), extra.end());
    return HomeTest::Env(env);
  }
  // The program started by the app stand-in inside the test bundle; pass_fd3, when given,
  // is delivered on descriptor 3 with VARNOX_PASSPHRASE_FD=3.
  Out RunFromApp(std::vector<std::string> args, std::vector<std::string> extra_env = {}, std::string in = "",
                 std::optional<std::string> pass_fd3 = std::nullopt) {
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     pass_fd3 ? "exec 3<\"$E2E_PASS_FILE\"; exec \"$@\"" : "exec \"$@\"",
                                     "sh",
                                     base_ + "/Varnox.app/Contents/MacOS/Varnox",
                                     Bin("testbin/varnox_apptest")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (pass_fd3) {
      std::string f = base_ + "/fd3-pass";
      std::ofstream(f, std::ios::binary) << *pass_fd3;
      extra_env.push_back("E2E_PASS_FILE=" + f);
      extra_env.push_back("VARNOX_PASSPHRASE_FD=3");
    }
    return Exec(argv, extra_env, std::move(in));
  }
  // The app stand-in inside base/Varnox.app, signed by the codesign stand-in.
  void MakeAppBundle(const std::string& identifier = "com.varnox.app", bool sign = true) {
    std::string b = base_ + "/Varnox.app";
    fs::create_directories(b + "/Contents/MacOS");
    std::ofstream(b + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>\n<key>CFBundleIdentifier</key>\n<string>"
        << identifier << "</string>\n</dict></plist>\n";
    fs::copy_file(Bin("tests/e2e/e2e_app_launcher"), b + "/Contents/MacOS/Varnox",
                  fs::copy_options::overwrite_existing);
    if (sign) {
      ASSERT_EQ(Exec({std::string(VARNOX_STANDIN_DIR) + "/codesign", "--sign", "-", "--force", b}).code, 0);
    }
  }
  Out Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    return Exec(args);
  }
};

TEST_F(KeyCustody, InitWritesTheStoreOnce) {
  auto r = Run({"init", "extra", "words"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "initialized: " + root_ + "\n");
  std::string vxk = Slurp(root_ + "/master.vxk");
  ASSERT_EQ(vxk.size(), 130u);
  EXPECT_EQ(vxk.substr(0, 9), std::string("VXKEY3\0\1\0", 9));          // magic, version 1, kind 0
  EXPECT_EQ(vxk.substr(9, 5), std::string("\x00\x03\x34\x50\x10", 5));  // 210000, salt of 16
  EXPECT_EQ(Mode(root_ + "/master.vxk"), 0600u);
  EXPECT_EQ(Mode(root_), 0700u);
  for (const char* d : {"vault", "plain", "audit", "control", "quarantine", "seal", "keystore", "gateway", "run",
                        "backups", "hashes", "logs"})
    EXPECT_EQ(Mode(root_ + "/" + d), 0700u) << d;
  EXPECT_EQ(Mode(root_ + "/seal/seal.key"), 0600u);
  EXPECT_TRUE(fs::exists(root_ + "/seal/seal.pub"));
  EXPECT_FALSE(fs::exists(root_ + "/.kek"));
  // The KEK item: account "master-kek-" + the first 8 bytes of SM3 of the root, in hex.
  std::ofstream(base_ + "/root.txt", std::ios::binary) << root_;
  auto sm3 = Openssl({"dgst", "-sm3", "-r", base_ + "/root.txt"});
  ASSERT_EQ(sm3.code, 0) << sm3.err;
  std::string item = home_ + "/.varnox-isolated-keychain/varnox__master-kek-" + sm3.out.substr(0, 16);
  ASSERT_TRUE(fs::exists(item)) << item;
  EXPECT_TRUE(std::regex_match(Slurp(item), std::regex("[A-Za-z0-9+/]{43}=")));
  std::string audit = Slurp(root_ + "/audit/vault.jsonl");
  EXPECT_NE(audit.find(R"("event":"init")"), std::string::npos);
  EXPECT_NE(audit.find(R"("kek":"keychain")"), std::string::npos);

  auto again = Run({"init"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("error: vault: 已初始化\n")) << again.err;
  EXPECT_EQ(Slurp(root_ + "/master.vxk"), vxk);
}

TEST_F(KeyCustody, InitWithoutKeychainNeedsEightBytePassphrase) {
  std::ofstream(home_ + "/.varnox-isolated-keychain") << "keychain refuses";
  auto r = Run({"init"}, {"VARNOX_PASSPHRASE=7-bytes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: vault: 钥匙串不可用，且未设置 VARNOX_PASSPHRASE（≥8 位）。拒绝写明文 .kek\n"))
      << r.err;
  EXPECT_FALSE(fs::exists(root_ + "/master.vxk"));
  r = Run({"init"}, {"VARNOX_PASSPHRASE=8-bytes!"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(uint8_t(Slurp(root_ + "/master.vxk")[8]), 1);
  EXPECT_EQ(Run({"passwd", "status"}).out,
            "{\n  \"enabled\": true,\n  \"kdf\": \"pbkdf2-sm3\",\n  \"iters\": 210000\n}\n");
}

TEST_F(KeyCustody, AppOnlyCommandsRefusedOutsideTheApp) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"passwd", "set"}, "error: passwd set: 仅 App 按钮可触发\n"},
      {{"passwd", "off"}, "error: passwd off: 仅 App 按钮可触发\n"},
      {{"seal", "remove"}, "error: seal remove: 仅 App 按钮可触发\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args, {"VARNOX_PASSPHRASE=-"}, "must-not-be-read\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.first_line + kAppOnlyHint);
  }
  EXPECT_FALSE(fs::exists(root_)) << "the refusals touched the home";
  // Under a bundle that is not signed, or signed for another app, the test entry refuses too.
  for (auto [id, sign] : {std::pair{"com.varnox.app", false}, std::pair{"com.example.other", true}}) {
    fs::remove_all(base_ + "/Varnox.app");
    MakeAppBundle(id, sign);
    auto r = RunFromApp({"seal", "remove"});
    EXPECT_EQ(r.err, "error: seal remove: 仅 App 按钮可触发\n" + kAppOnlyHint) << id;
  }
  // Other words are not subject to the rule.
  EXPECT_TRUE(Run({"passwd", "SET"}).err.starts_with("error: passwd: 未知子命令\n"));
  EXPECT_EQ(Run({"passwd", "status"}).code, 1);  // no master.vxk yet
  EXPECT_EQ(Run({"seal", "status"}).out, "seal_initialized= false\n");
  for (const char* cmd : {"passwd", "seal", "keys"}) EXPECT_TRUE(Run({cmd}).err.starts_with("error: usage: varnox "));
}

TEST_F(KeyCustody, PassphraseModeUnderTheApp) {
  MakeAppBundle();
  ASSERT_EQ(Run({"init"}).code, 0);
  std::string item_dir = home_ + "/.varnox-isolated-keychain";
  ASSERT_FALSE(fs::is_empty(item_dir));

  auto none = RunFromApp({"passwd", "set"});
  EXPECT_TRUE(none.err.starts_with(
      "error: passwd set: 请提供新口令（≥8 位）：App 走 stdin 管道，或 export VARNOX_PASSPHRASE\n"))
      << none.err;
  auto shortPass = RunFromApp({"passwd", "set"}, {"VARNOX_PASSPHRASE=-"}, "7-bytes\n");
  EXPECT_TRUE(shortPass.err.starts_with("error: vault: 口令至少 8 位\n")) << shortPass.err;

  // "-": the passphrase comes from standard input.
  auto set = RunFromApp({"passwd", "set"}, {"VARNOX_PASSPHRASE=-"}, "first passphrase\r\n");
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "passwd enabled (pbkdf2-sm3); .kek 已删除\n");
  EXPECT_EQ(Run({"passwd", "status"}).out,
            "{\n  \"enabled\": true,\n  \"kdf\": \"pbkdf2-sm3\",\n  \"iters\": 210000\n}\n");
  EXPECT_TRUE(fs::is_empty(item_dir)) << "the keychain KEK is still there";

  // Descriptor 3, read twice in one process: once as the new passphrase, once by the
  // master-key loading that must open the current wrapping with it.
  auto again = RunFromApp({"passwd", "set"}, {}, "", "first passphrase\n");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "passwd enabled (pbkdf2-sm3); .kek 已删除\n");

  auto wrong = RunFromApp({"passwd", "off"}, {}, "", "not the passphrase");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_TRUE(wrong.err.starts_with("error: " + kWrongPass + "\n")) << wrong.err;
  std::string before = Slurp(root_ + "/master.vxk");

  auto off = RunFromApp({"passwd", "off"}, {}, "", "first passphrase");
  ASSERT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "passwd disabled; 本地 .kek 已重建\n");
  EXPECT_NE(Slurp(root_ + "/master.vxk"), before);
  EXPECT_EQ(Run({"passwd", "status"}).out,
            "{\n  \"enabled\": false,\n  \"kdf\": \"file-kek\",\n  \"iters\": 210000\n}\n");
  EXPECT_FALSE(fs::is_empty(item_dir));
  // The environment source, with its blanks kept.
  auto env = RunFromApp({"passwd", "set"}, {"VARNOX_PASSPHRASE= spaced pass "});
  ASSERT_EQ(env.code, 0) << env.err;
  EXPECT_EQ(RunFromApp({"passwd", "off"}, {"VARNOX_PASSPHRASE=spaced pass"}).code, 1);
  EXPECT_EQ(RunFromApp({"passwd", "off"}, {"VARNOX_PASSPHRASE= spaced pass "}).code, 0);
}

TEST_F(KeyCustody, SealAndKeyRegistry) {
  MakeAppBundle();
  EXPECT_EQ(Run({"keys", "list"}).out, "(no keys)\n");
  ASSERT_EQ(Run({"init"}).code, 0);
  fs::create_directories(base_ + "/src/src");
  std::ofstream(base_ + "/src/src/main.c") << "int main(){return 0;}\n";
  auto lock = Run({"lock", base_ + "/src", "demo"});
  ASSERT_EQ(lock.code, 0) << lock.err;

  // Records stand in the order they were written: the seal at init, the data key at lock,
  // the master key when this first listing discovers it.
  auto list = Run({"keys", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out,
            "seal-1           type=seal         project= v1 rotatable=false FIXED\n"
            "dek-demo         type=dek          project=demo v1 rotatable=true wrap=env+seal\n"
            "master-1         type=master       project= v1 rotatable=false FIXED\n");

  // The project key sealed to the seal pair opens with openssl and the stored seal pass.
  std::string pass = Slurp(root_ + "/seal/.pass");
  ASSERT_EQ(pass.size(), 33u);
  pass.pop_back();
  auto dec = Openssl({"pkeyutl", "-decrypt", "-inkey", root_ + "/seal/seal.key", "-passin", "pass:" + pass, "-in",
                      root_ + "/vault/demo/dek.seal"});
  ASSERT_EQ(dec.code, 0) << dec.err;
  EXPECT_EQ(dec.out.size(), 32u);

  EXPECT_EQ(Run({"seal", "status"}).out, "seal_initialized= true\n");
  EXPECT_EQ(Run({"seal", "init"}).out, "seal keypair ready: " + root_ + "/seal/\n");
  auto removed = RunFromApp({"seal", "remove"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "seal keypair removed（已解除封装密钥对）\n");
  EXPECT_FALSE(fs::exists(root_ + "/vault/demo/dek.seal"));
  EXPECT_FALSE(fs::exists(root_ + "/seal/.pass"));
  EXPECT_EQ(Run({"seal", "status"}).out, "seal_initialized= false\n");
  auto reinit = Run({"seal", "init"});
  EXPECT_TRUE(
      reinit.err.starts_with("error: vault: 密钥 seal-1 已吊销（revoked），拒绝使用；如需恢复请先重新登记/生成\n"))
      << reinit.err;

  auto revoke = Run({"keys", "revoke", "dek-demo"});
  ASSERT_EQ(revoke.code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "revoked dek-demo\n");
  EXPECT_EQ(Run({"keys", "list"}).out,
            "seal-1           type=seal         project= v1 rotatable=false REVOKED FIXED\n"
            "dek-demo         type=dek          project=demo v1 rotatable=true REVOKED wrap=env-only\n"
            "master-1         type=master       project= v1 rotatable=false FIXED\n");
  EXPECT_TRUE(Run({"keys", "revoke", "dek-none"}).err.starts_with("error: vault: 无密钥 dek-none\n"));
  EXPECT_TRUE(Run({"keys", "revoke"}).err.starts_with("error: usage: varnox keys revoke <id>\n"));
  EXPECT_TRUE(Run({"keys", "nope"}).err.starts_with("error: keys: 未知子命令\n"));
  // A revoked data key is refused by the store.
  auto verify = Run({"verify", "demo"});
  EXPECT_EQ(verify.code, 1);
  EXPECT_NE(verify.err.find("密钥 dek-demo 已吊销"), std::string::npos) << verify.err;
}

// A registry that cannot be decoded is not an empty one: every command that consults it
// fails and names the file, and a revoked key stays revoked once the file is whole again.
TEST_F(KeyCustody, DamagedRegistryIsNeverReadAsEmpty) {
  const std::vector<std::string> noCode = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};
  ASSERT_EQ(Run({"init"}).code, 0);
  Put("a.txt", "a\n");
  ASSERT_EQ(Run({"lock", src_, "demo"}).code, 0);
  ASSERT_EQ(Run({"keys", "revoke", "dek-demo"}).code, 0);
  const std::string keys = root_ + "/keystore/keys.json";
  std::string whole = Slurp(keys);
  size_t at = whole.find("\"revoked\": true");
  ASSERT_NE(at, std::string::npos) << whole;
  std::string damaged = whole;
  damaged[at + 13] ^= 0x01;  // "true" -> "trte"... a byte of the revocation itself
  WriteFile(keys, damaged);

  std::string other = base_ + "/other";
  WriteFile(other + "/b.txt", "b\n");
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"lock", other, "second"}}, {{"work", "start", "demo"}}, {{"keys", "list"}}};
  for (const auto& c : cases) {
    auto r = Run(c.args, noCode);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_NE(r.err.find("vault: 密钥登记表 " + keys + " 无法读取或已损坏"), std::string::npos)
        << c.args[0] << ": " << r.err;
  }
  EXPECT_FALSE(Exists(root_ + "/vault/second"));
  EXPECT_EQ(Slurp(other + "/b.txt"), "b\n");
  EXPECT_FALSE(Exists(root_ + "/plain/demo"));

  WriteFile(keys, whole);
  auto list = Run({"keys", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find("dek-demo"), std::string::npos);
  EXPECT_NE(list.out.find(" REVOKED"), std::string::npos) << list.out;
  auto start = Run({"work", "start", "demo"}, noCode);
  EXPECT_EQ(start.code, 1);
  EXPECT_NE(start.err.find("vault: 密钥 dek-demo 已吊销（revoked）"), std::string::npos) << start.err;
  EXPECT_EQ(Run({"lock", other, "second"}).code, 0);
}

TEST_F(KeyCustody, AclReportsTheIsolatedHome) {
  std::string want = R"({"inproc":false,"isolated":true,"marked":0,"registry":")" + root_ +
                     R"(/keystore/keychain-acl.json","state":"isolated","total":0})"
                     "\n";
  EXPECT_EQ(Run({"acl"}).out, want);
  EXPECT_EQ(Run({"acl", "status"}).out, want);
  EXPECT_FALSE(fs::exists(root_)) << "acl must not run the paths step";
}

TEST_F(KeyCustody, RecoverLegacy) {
  auto fx = Exec({Bin("testbin/e2e_legacy_fixture"), root_, "old passphrase", "demo"});
  ASSERT_EQ(fx.code, 0) << fx.err;
  const std::string wizard = "恢复向导：用旧口令解开 vault/.seal.key(VXKEY2) → SM2 解 dek.seal\n";
  auto byEnv = Run({"recover", "legacy"}, {"VARNOX_RECOVER_PASS=old passphrase"});
  ASSERT_EQ(byEnv.code, 0) << byEnv.err;
  EXPECT_EQ(byEnv.out, wizard + "recovered DEK via passphrase/demo (32 bytes)\n");
  EXPECT_EQ(byEnv.out.find(fx.out.substr(0, 16)), std::string::npos);  // the key is not shown

  auto byStdin = Run({"recover", "legacy"}, {}, "  old passphrase  \nsecond line ignored\n");
  ASSERT_EQ(byStdin.code, 0) << byStdin.err;
  EXPECT_EQ(byStdin.out, wizard + "recovered DEK via passphrase/demo (32 bytes)\n");

  auto wrong = Run({"recover", "legacy"}, {}, "wrong passphrase\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, wizard +
                           "下一步:\n  1) 换一个更早的口令重试\n  2) 在访达搜备份: dek.env / seal.key\n"
                           "  3) 若源目录仍有明文 → 删除项目后重新入库\n");
  EXPECT_TRUE(wrong.err.starts_with("error: vxkey2: 口令/KEK 错误\n")) << wrong.err;

  for (const char* flag : {"--pass", "--pass=old passphrase"}) {
    auto r = Run({"recover", "legacy", flag}, {"VARNOX_RECOVER_PASS=old passphrase"});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(
        "error: recover legacy: --pass 已移除（口令会进 shell 历史/ps argv）。请用 stdin 管道或 VARNOX_RECOVER_PASS\n"))
        << r.err;
  }
  EXPECT_TRUE(Run({"recover"})
                  .err.starts_with("error: usage: varnox recover legacy（口令：stdin 管道或 VARNOX_RECOVER_PASS）\n"));
  EXPECT_TRUE(Run({"recover", "other"}).err.starts_with("error: usage: varnox recover legacy"));
}

}  // namespace

namespace {

// The whole machine token goes to the signed companion app only.
TEST_F(KeyCustody, GatewayTokenOnlyForTheApp) {
  MakeAppBundle();
  auto r = RunFromApp({"gateway", "token"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string tok = Slurp(root_ + "/gateway/token");
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(r.out, tok + "\n");
  auto shell = Run({"gateway", "token"});
  EXPECT_EQ(shell.code, 1);
  EXPECT_EQ(shell.out, "");
}

}  // namespace
