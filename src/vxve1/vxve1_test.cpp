#include "vxve1/vxve1.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "keychain/keychain.h"
#include "keychain/keychain_test_env.h"
#include "vxve1/keys.h"
#include "vxve1/vxve1_testing.h"

namespace varnox::vxve1 {
namespace {

using keychain::testing::KeychainSandbox;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh installation: its own root and no cached key. "/tmp" keeps the key in a file,
// "/var/tmp" in the (stand-in) keychain.
class Installation {
 public:
  explicit Installation(const std::string& base = "/tmp") : box_(base) { ForgetKeyForTest(); }
  ~Installation() { ForgetKeyForTest(); }
  std::string root() const { return box_.home() + "/.varnox"; }
  std::string key_file() const { return root() + "/.vxve1-key"; }
  KeychainSandbox& box() { return box_; }

 private:
  KeychainSandbox box_;
};

// A container with a valid MAC under this installation's key around the given body.
std::string Forge(std::string_view body) {
  auto key = masterKey();
  EXPECT_TRUE(key);
  SubKeys sub = DeriveSubKeys(*key);
  std::string c = "VXVE1\x01\x01";
  c += body;
  c += crypto::HMACSM3(sub.mac.view(), c);
  return c;
}

TEST(Vxve1, SealOpenRoundTrips) {
  Installation inst;
  for (size_t n : {0, 1, 15, 16, 17, 1000, 70000}) {
    SCOPED_TRACE(n);
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 31 + 7);
    auto c = Seal(data);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->size(), 7 + 16 + (n / 16 + 1) * 16 + 32);
    EXPECT_TRUE(IsSealed(*c));
    EXPECT_EQ(c->substr(0, 7), std::string("VXVE1\x01\x01", 7));
    auto back = Open(*c);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
  }
  auto empty = Seal("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 71u);
  // Same input twice: different containers, both open.
  auto a = Seal("{\"k\":1}"), b = Seal("{\"k\":1}");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*Open(*a), *Open(*b));
}

TEST(Vxve1, ReadersAcceptPlainJson) {
  Installation inst;
  const std::string json = "{\n  \"upstreams\": []\n}";
  EXPECT_FALSE(IsSealed(json));
  auto plain = OpenOrPlain(json);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, json);
  auto sealed = OpenOrPlain(*Seal(json));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed, json);
  // A damaged container is an error, not plain text.
  std::string bad = *Seal(json);
  bad[30] ^= 1;
  EXPECT_FALSE(OpenOrPlain(bad));
}

TEST(Vxve1, IsSealed) {
  struct Case {
    std::string data;
    bool sealed;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"VXVE1", false},
      {std::string("VXVE1\x01", 6), false},
      {std::string("VXVE1\x01\x01", 7), true},
      {"VXVE1xx", true},
      {"vxve1\x01\x01", false},
      {"{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSealed(c.data), c.sealed) << Quote(c.data);
}

TEST(Vxve1, DamagedContainersAreClearErrors) {
  Installation inst;
  std::string good = *Seal("payload");
  std::string flipped_mac = good;
  flipped_mac.back() ^= 0x80;
  std::string flipped_body = good;
  flipped_body[25] ^= 1;
  struct Case {
    std::string name, container, want;
  };
  const std::string mac = "vxve1: MAC 校验失败（文件被篡改或密钥不匹配）";
  const std::vector<Case> cases = {
      {"empty", "", "vxve1: 不是 VXVE1 容器"},
      {"six bytes", std::string("VXVE1\x01", 6), "vxve1: 不是 VXVE1 容器"},
      {"other magic", "VXENC3\x00" + good.substr(7), "vxve1: 不是 VXVE1 容器"},
      {"version", "VXVE1\x02\x01" + good.substr(7), "vxve1: 不支持的版本 2"},
      {"app algorithm", "VXVE1\x01\x02" + good.substr(7), "vxve1: 非本侧算法（alg=0x02 由 App 解）"},
      {"unknown algorithm", "VXVE1\x01\x07" + good.substr(7), "vxve1: 未知算法 7"},
      {"54 bytes", good.substr(0, 54), "vxve1: 容器过短"},
      {"truncated", good.substr(0, good.size() - 1), mac},
      {"mac flipped", flipped_mac, mac},
      {"body flipped", flipped_body, mac},
      {"appended", good + "x", mac},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open(c.container);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_EQ(Is(r.error(), crypto::ErrMAC), c.want == mac);  // the MAC failure by identity too
  }
  // 55 bytes with a valid MAC: no ciphertext block.
  auto r = Open(Forge(std::string(16, 'i')));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), crypto::ErrShort));
  // A valid MAC over a ciphertext that is not whole blocks fails in decryption.
  EXPECT_FALSE(Open(Forge(std::string(16 + 20, 'i'))));
}

TEST(Vxve1, AppAlgorithmTouchesNoKey) {
  Installation inst;
  std::string app = std::string("VXVE1\x01\x02", 7) + std::string(64, 'x');
  EXPECT_FALSE(Open(app));
  EXPECT_FALSE(std::filesystem::exists(inst.key_file()));
  EXPECT_FALSE(Open("VXVE1\x02\x01" + std::string(64, 'x')));
  EXPECT_FALSE(std::filesystem::exists(inst.key_file()));
}

TEST(Vxve1, OtherInstallationFailsWithTheMacMessage) {
  std::string c;
  {
    Installation first;
    c = *Seal("secret config");
  }
  Installation second;
  auto r = Open(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "vxve1: MAC 校验失败（文件被篡改或密钥不匹配）");
}

TEST(Vxve1, KeyFile) {
  Installation inst;
  std::string c = *Seal("x");
  std::string key = ReadFile(inst.key_file());
  EXPECT_EQ(key.size(), 32u);
  struct stat st;
  ASSERT_EQ(stat(inst.key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(inst.root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(inst.root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();

  // The key is kept for the process: removing the file changes nothing until it is forgotten.
  std::filesystem::remove(inst.key_file());
  EXPECT_TRUE(Open(c));
  ForgetKeyForTest();
  EXPECT_FALSE(Open(c));  // a new key was drawn
  std::string second = ReadFile(inst.key_file());
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(second, key);

  // A file of another size is replaced by a new key.
  std::ofstream(inst.key_file(), std::ios::trunc) << "short";
  ForgetKeyForTest();
  ASSERT_TRUE(Seal("y"));
  EXPECT_EQ(ReadFile(inst.key_file()).size(), 32u);
  EXPECT_NE(ReadFile(inst.key_file()), second);
}

TEST(Vxve1, UnreadableKeyFileIsAnErrorAndNothingIsWritten) {
  Installation inst;
  std::filesystem::create_directories(inst.key_file());  // a directory where the file belongs
  auto r = Seal("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(inst.key_file()));
  // Nothing cached: once the obstacle goes, the next use succeeds.
  std::filesystem::remove(inst.key_file());
  EXPECT_TRUE(Seal("x"));
}

TEST(Vxve1, ConcurrentProcessesEndWithOneKey) {
  for (const char* base : {"/tmp", "/var/tmp"}) {
    SCOPED_TRACE(base);
    Installation inst(base);
    constexpr int kProcs = 8;
    const std::string out = inst.box().dir() + "/c";
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto c = Seal("from " + std::to_string(p));
        if (!c) _exit(1);
        std::ofstream(out + std::to_string(p), std::ios::binary) << *c;
        _exit(0);
      }
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ForgetKeyForTest();
    for (int p = 0; p < kProcs; ++p) {
      auto r = Open(ReadFile(out + std::to_string(p)));
      ASSERT_TRUE(r) << p << ": " << r.error().message();
      EXPECT_EQ(*r, "from " + std::to_string(p));
    }
  }
}

TEST(Vxve1, ConcurrentTasksDrawOneKey) {
  Installation inst;
  std::vector<std::thread> threads;
  std::vector<std::string> sealed(16);
  for (size_t i = 0; i < sealed.size(); ++i) threads.emplace_back([&, i] { sealed[i] = Seal("t").value_or(""); });
  for (auto& t : threads) t.join();
  ForgetKeyForTest();
  for (const auto& c : sealed) EXPECT_TRUE(Open(c));
}

TEST(Vxve1Keychain, KeyKeptInTheKeychain) {
  Installation inst("/var/tmp");
  std::string c = *Seal("cfg");
  EXPECT_FALSE(std::filesystem::exists(inst.key_file()));
  auto hex = keychain::Get("varnox", "vxve1-key");
  ASSERT_TRUE(hex) << hex.error().message();
  ASSERT_EQ(hex->size(), 64u);
  EXPECT_EQ(std::string(hex->view()), HexEncode(*HexDecode(hex->view())));  // lower case

  // Upper case is the same key.
  std::string upper(hex->view());
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(keychain::Set("varnox", "vxve1-key", upper));
  ForgetKeyForTest();
  ASSERT_TRUE(Open(c));

  // A malformed value is replaced by a new key.
  for (std::string bad : {upper.substr(1), std::string(63, 'a') + "g"}) {
    ASSERT_TRUE(keychain::Set("varnox", "vxve1-key", bad));
    ForgetKeyForTest();
    EXPECT_FALSE(Open(c));
    auto now = keychain::Get("varnox", "vxve1-key");
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size(), 64u);
    EXPECT_NE(std::string(now->view()), bad);
  }
}

TEST(Vxve1Keychain, KeychainFailures) {
  Installation inst("/var/tmp");
  auto store = inst.box().store();
  // Unreadable (locked): returned as it is, no key drawn or written.
  ASSERT_TRUE(store.SetLocked(true));
  auto r = Seal("x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("keychain: 读取失败: "));
  ASSERT_TRUE(store.SetLocked(false));
  EXPECT_EQ(store.Find("varnox", "vxve1-key", nullptr), platform::kSecItemNotFound);

  ASSERT_TRUE(store.SetFailWrite(true));
  r = Seal("x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("vxve1: 主密钥写入钥匙串失败: keychain: 写入失败: "));
  ASSERT_TRUE(store.SetFailWrite(false));
  EXPECT_TRUE(Seal("x"));  // nothing was cached
}

TEST(Vxve1Keychain, NoKeychainUnderAnEmptyHome) {
  Installation inst("/var/tmp");
  inst.box().env().Set("HOME", "");
  ASSERT_TRUE(Seal("x"));
  EXPECT_TRUE(std::filesystem::exists(inst.key_file()));
  EXPECT_EQ(inst.box().store().Find("varnox", "vxve1-key", nullptr), platform::kSecItemNotFound);
}

}  // namespace
}  // namespace varnox::vxve1
