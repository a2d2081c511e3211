// `varnox gateway provider …` run through the built varnox in a throwaway home; the probes go
// to fake HTTPS vendors on localhost whose certificates come from a test CA that the runs
// trust through SSL_CERT_FILE.
#include <dirent.h>
#include <gtest/gtest.h>

#include <thread>

#include "e2e_home.h"
#include "gateway/testing/fake_vendor.h"

namespace e2e {
namespace {

using varnox::gateway::testing::FakeVendor;
using varnox::gateway::testing::Reply;
using varnox::gateway::testing::TestPKI;

class ProviderTest : public HomeTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vx-e2e-pki-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    pki_dir_ = tmpl;
    pki_ = new TestPKI(pki_dir_);
    good_ = pki_->MakeLeaf("good", {"localhost"});
    other_ = pki_->MakeLeaf("other", {"otherhost.example"});
    unknown_ = pki_->MakeLeaf("unknown", {"localhost"}, /*self_signed=*/true);
  }
  static void TearDownTestSuite() {
    delete pki_;
    fs::remove_all(pki_dir_);
  }
  std::vector<std::string> Env(const std::vector<std::string>& extra) const override {
    auto env = HomeTest::Env(extra);
    env.push_back("SSL_CERT_FILE=" + pki_->caFile());
    return env;
  }
  Out P(std::vector<std::string> words, const std::string& in = "") {
    words.insert(words.begin(), {"gateway", "provider"});
    return Run(std::move(words), {}, in);
  }
  void AllowLocalhost() { WriteFile(root_ + "/gateway/allowed-hosts.txt", "# test vendors\nLOCALHOST\n"); }
  varnox::Json ListJSON() {
    auto r = P({"list", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto j = varnox::ParseJson(r.out);
    EXPECT_TRUE(j.has_value()) << r.out;
    return j ? *j : varnox::Json();
  }

  static inline std::string pki_dir_;
  static inline TestPKI* pki_ = nullptr;
  static inline TestPKI::Leaf good_, other_, unknown_;
};

TEST_F(ProviderTest, UsageErrors) {
  const std::string usage =
      "usage: varnox gateway provider list|presets|add|add-preset|edit|use|remove|test|test-all|models";
  struct Case {
    std::vector<std::string> words;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, usage},
      {{"frob"}, usage},
      {{"test"}, "usage: varnox gateway provider test <id>"},
      {{"remove"}, "usage: varnox gateway provider remove <id>"},
      {{"add", "--base-url", "https://api.openai.com"}, "provider add: 缺 --id"},
      {{"add", "--id", "x", "--base-url"}, "provider add: 缺 --base-url"},
      {{"add-preset"}, "usage: varnox gateway provider add-preset <preset-id> --key <key> [--model M] [--id 自定义id]"},
      {{"add-preset", "--key", "k"},
       "usage: varnox gateway provider add-preset <preset-id> --key <key> [--model M] [--id 自定义id]"},
      {{"add-preset", "nope"}, "未知预设 \"nope\"（varnox gateway provider presets 看列表）"},
      {{"use", "--model", "m"},
       "usage: varnox gateway provider use <id> [--model M | --no-model] [--fallback id1,id2]"},
      {{"edit"},
       "usage: varnox gateway provider edit <id> [--name N] [--family F] [--base-url U] [--key K | --clear-key] "
       "[--model M | --no-model]"},
      {{"models", "--json"}, "usage: varnox gateway provider models <id> | --base-url U [--key K] [--json]"},
      {{"add", "--id", "Bad", "--base-url", "https://localhost:8443"},
       "gateway: 供应商 id 非法（小写字母/数字/中划线，≤32）: \"Bad\""},
      {{"add", "--id", "lo", "--base-url", "https://127.0.0.1:8443"},
       "gateway: base_url 不在上游白名单（https + 已知厂商域名；自建请加 allowed-hosts.txt）: https://127.0.0.1:8443"},
      {{"add", "--id", "lo", "--base-url", "https://localhost:8443"},
       "gateway: base_url 不在上游白名单（https + 已知厂商域名；自建请加 allowed-hosts.txt）: https://localhost:8443"},
      {{"use", "ghost"}, "gateway: 供应商不存在: ghost（先 provider add / add-preset）"},
      {{"models", "ghost"}, "gateway: 供应商不存在: ghost"},
      {{"models", "--base-url", "https://127.0.0.1:1", "--json"},
       "gateway: base_url 不在上游白名单，拒绝带 key 出站: https://127.0.0.1:1"},
      {{"gateway-word-unknown"}, usage},
  };
  for (const auto& c : cases) {
    auto r = P(c.words);
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "error: " + c.want);
  }
  auto g = Run({"gateway", "frob"});
  EXPECT_EQ(g.err.substr(0, g.err.find('\n')), "error: gateway: 未知子命令 frob");
  AllowLocalhost();
  auto ok = P({"add", "--id", "lo", "--base-url", "https://localhost:8443"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "已添加供应商 lo（https://localhost:8443）。切换：varnox gateway provider use lo\n");
}

TEST_F(ProviderTest, PresetsUseAndList) {
  auto empty = P({"list"});
  EXPECT_EQ(empty.out,
            "（供应商库为空）用 varnox gateway provider presets 看预设，provider add-preset <id> --key <key> 添加\n");
  auto presets = P({"presets", "--json"});
  ASSERT_EQ(presets.code, 0);
  auto pj = varnox::ParseJson(presets.out);
  ASSERT_TRUE(pj && pj->is_array() && pj->size() == 8u);
  EXPECT_EQ(
      (*pj)[0].dump(),
      R"({"id":"deepseek","name":"DeepSeek","family":"openai","base_url":"https://api.deepseek.com","anthropic_url":"https://api.deepseek.com/anthropic","model":"deepseek-flash"})");

  auto add = P({"add-preset", "deepseek", "--key", "sk-test1234567890abcd"});
  ASSERT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out,
            "已从预设添加 deepseek（https://api.deepseek.com，模型 deepseek-flash）。切换：varnox gateway provider use "
            "deepseek\n");
  auto use = P({"use", "deepseek"});
  ASSERT_EQ(use.code, 0) << use.err;
  EXPECT_EQ(use.out,
            "已切换 openai 家族 → DeepSeek（https://api.deepseek.com）\n"
            "模型改写：该家族请求的 model 字段统一换成 \"deepseek-flash\"\n"
            "已接管的 Agent 无需改配置，下一请求即生效（网关每请求热读上游配置）。\n");
  varnox::Json j = ListJSON();
  EXPECT_EQ(j["active"].dump(), R"({"anthropic":"deepseek","openai":"deepseek"})");
  EXPECT_EQ(j["providers"][0]["key_mask"], "sk-…abcd");
  EXPECT_EQ(j["providers"][0]["active"], true);
  EXPECT_EQ(j["family_upstream"]["anthropic"], "https://api.deepseek.com/anthropic");
  EXPECT_EQ(j["fallbacks"].dump(), R"({"anthropic":[],"default":[],"openai":[]})");
  auto text = P({"list"});
  EXPECT_EQ(text.out,
            "▶ deepseek     DeepSeek           family=openai    model=deepseek-flash           key=sk-…abcd  "
            "[双协议 openai+anthropic]\n    https://api.deepseek.com\n\n"
            "▶ = 正在使用。切换：varnox gateway provider use <id>（已接管 Agent 无需改配置，即时生效）\n");

  // Key masks: 8 bytes show "…" alone, 9 bytes 3 + "…" + 4; no key shows nothing.
  ASSERT_EQ(P({"add-preset", "kimi", "--key", "12345678"}).code, 0);
  ASSERT_EQ(P({"add-preset", "glm", "--key", "123456789"}).code, 0);
  ASSERT_EQ(P({"add-preset", "minimax"}).code, 0);
  j = ListJSON();
  std::map<std::string, varnox::Json> byID;
  for (const auto& p : j["providers"]) byID[p["id"]] = p;
  EXPECT_EQ(byID["kimi"]["key_mask"], "…");
  EXPECT_EQ(byID["glm"]["key_mask"], "123…6789");
  EXPECT_EQ(byID["minimax"]["has_key"], false);
  EXPECT_FALSE(byID["minimax"].contains("key_mask"));
  EXPECT_EQ(byID["kimi"]["active"], false);

  auto off = P({"use", "kimi", "--model", "x", "--no-model"});
  EXPECT_NE(off.out.find("模型改写：关（Agent 发什么模型就用什么）\n"), std::string::npos) << off.out;
  auto edit = P({"edit", "kimi", "--clear-key", "--key", "zzz", "--name", "Kimi2"});
  EXPECT_EQ(edit.out,
            "已更新 kimi（https://api.moonshot.cn，模型 kimi-k2-0905-preview，key （无））\n"
            "若该供应商正在使用或在备选链上，网关路由已同步（每请求热读，即时生效）。\n");
  auto rm = P({"remove", "minimax"});
  EXPECT_EQ(rm.out, "已移除供应商 minimax（若它正在使用，路由地址/密钥保留；要改路由用 provider use）\n");
}

TEST_F(ProviderTest, FallbackChainsFromTheUseCommand) {
  ASSERT_EQ(P({"add-preset", "anthropic", "--key", "k"}).code, 0);
  ASSERT_EQ(P({"add-preset", "openai", "--key", "k2"}).code, 0);
  auto r = P({"use", "anthropic", "--fallback", "openai"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "error: gateway: 供应商 openai 没有 anthropic 协议端点，不能进该族备选链");
  EXPECT_EQ(ListJSON()["active"]["anthropic"], "anthropic");  // the switch stays

  ASSERT_EQ(P({"add-preset", "deepseek", "--id", "a"}).code, 0);
  ASSERT_EQ(P({"add-preset", "kimi", "--id", "b"}).code, 0);
  auto chain = P({"use", "openai", "--fallback", "a,,b"});
  ASSERT_EQ(chain.code, 0) << chain.err;
  EXPECT_TRUE(chain.out.starts_with("故障转移链（openai）：a →  → b → 失败/限流时按序切换\n")) << chain.out;
  auto fb = ListJSON()["fallbacks"]["openai"];
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(
      fb[0].dump(),
      R"({"base_url":"https://api.deepseek.com","has_key":false,"key_mask":"","model":"deepseek-flash","provider":"a"})");
  auto cleared = P({"use", "openai", "--fallback", " "});
  EXPECT_TRUE(cleared.out.starts_with("已清空 openai 家族故障转移链\n")) << cleared.out;
  EXPECT_TRUE(ListJSON()["fallbacks"]["openai"].empty());
}

TEST_F(ProviderTest, BrokenUpstreamsFileIsNeverReplaced) {
  ASSERT_EQ(P({"add-preset", "deepseek", "--key", "k"}).code, 0);
  ASSERT_EQ(P({"use", "deepseek"}).code, 0);
  std::string path = root_ + "/gateway/upstreams.json";
  std::string raw = Slurp(path);
  ASSERT_TRUE(raw.starts_with("VXVE1"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(root_ + "/gateway"), 0700u);
  raw[raw.size() - 3] ^= 0x20;
  WriteFile(path, raw);
  auto r = P({"use", "deepseek"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("gateway: upstreams.json 解密失败: "), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(path), raw);
  // The listing reads it the forgiving way: the defaults.
  EXPECT_EQ(ListJSON()["family_upstream"]["openai"], "https://api.openai.com");
}

TEST_F(ProviderTest, ConcurrentAddsLoseNothing) {
  std::vector<std::thread> runs;
  std::vector<Out> outs(8);
  for (int i = 0; i < 8; ++i)
    runs.emplace_back([&, i] { outs[i] = P({"add-preset", "deepseek", "--id", "p" + std::to_string(i)}); });
  for (auto& t : runs) t.join();
  for (const auto& o : outs) EXPECT_EQ(o.code, 0) << o.err;
  auto j = ListJSON();
  ASSERT_EQ(j["providers"].size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(j["providers"][i]["id"], "p" + std::to_string(i));
}

TEST_F(ProviderTest, ProbesAndModels) {
  AllowLocalhost();
  FakeVendor v({.cert = good_.cert, .key = good_.key});
  v.Route("/fast/models", Reply{.body = R"({"data":[{"id":"m2"},{"id":"m1"}]})"});
  v.Route("/slow/models", Reply{.body = "{}", .delay = std::chrono::milliseconds(400)});
  v.Route("/denied/models", Reply{.status = 403, .body = "{}"});
  v.Route("/moved/models", Reply{.status = 302, .headers = {{"Location", v.BaseURL() + "/target/models"}}});
  v.Route("/target/models", Reply{.body = R"({"data":[{"id":"x"}]})"});
  v.Route("/v1/models", Reply{.body = R"({"data":[{"id":"b"},{"id":"a"}]})"});
  std::string base = v.BaseURL();
  for (auto [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"fast", "/fast"}, {"slow", "/slow"}, {"denied", "/denied"}, {"moved", "/moved"}})
    ASSERT_EQ(P({"add", "--id", id, "--base-url", base + path, "--key", "sk-" + id + "-key"}).code, 0);
  ASSERT_EQ(P({"add", "--id", "down", "--base-url", "https://localhost:1"}).code, 0);

  auto denied = P({"test", "denied"});
  EXPECT_EQ(denied.code, 0) << denied.err;
  EXPECT_TRUE(denied.out.starts_with("⚠ key 可能被拒 denied（" + base + "/denied/models）HTTP 403，")) << denied.out;
  auto fast = P({"test", "fast"});
  EXPECT_TRUE(fast.out.starts_with("✓ fast（" + base + "/fast/models）HTTP 200，")) << fast.out;
  auto moved = P({"test", "moved"});
  EXPECT_TRUE(moved.out.starts_with("✓ moved（" + base + "/moved/models）HTTP 302，")) << moved.out;
  auto down = P({"test", "down"});
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.out.starts_with("✗ down（https://localhost:1/models）不可达：")) << down.out;
  EXPECT_NE(down.err.find("error: provider test failed"), std::string::npos);
  for (const auto& req : v.Requests()) {
    EXPECT_NE(req.target, "/target/models");
    if (req.target == "/fast/models") {
      EXPECT_EQ(req.Header("Authorization"), "Bearer sk-fast-key");
      EXPECT_EQ(req.Header("x-api-key"), "sk-fast-key");
    }
  }

  auto all = P({"test-all", "--json"});
  ASSERT_EQ(all.code, 0) << all.err;
  auto results = varnox::ParseJson(all.out);
  ASSERT_TRUE(results && results->size() == 5u) << all.out;
  std::vector<std::string> order;
  for (const auto& r : *results) order.push_back(r["id"]);
  EXPECT_EQ(order.back(), "down");
  EXPECT_EQ(order[3], "slow");  // answered ones first, faster first
  EXPECT_EQ((*results)[4].dump(), R"({"id":"down","name":"down","ok":false,"status":0,"ms":)" +
                                      std::to_string((*results)[4]["ms"].get<long long>()) + R"(,"error":"不可达"})");
  auto allText = P({"test-all"});
  EXPECT_NE(allText.out.find("  ✗ down         不可达\n"), std::string::npos) << allText.out;
  EXPECT_NE(allText.out.find("HTTP 403（key 可能被拒）\n"), std::string::npos) << allText.out;
  for (const auto& req : v.Requests())
    if (req.target == "/fast/models")
      EXPECT_TRUE(req.Header("x-api-key").empty() || req.Header("x-api-key") == "sk-fast-key");

  auto models = P({"models", "--base-url", base + "/v1/", "--json"});
  EXPECT_EQ(models.out, "{\"models\":[\"a\",\"b\"]}\n") << models.err;
  auto listed = P({"models", "fast"});
  EXPECT_EQ(listed.out, base + "/fast 可用模型（2 个）：\n  m1\n  m2\n");
}

TEST_F(ProviderTest, BadVendorsFailTheProbe) {
  AllowLocalhost();
  struct Case {
    TestPKI::Leaf leaf;
    bool tls11;
  };
  for (const auto& c : std::vector<Case>{{other_, false}, {unknown_, false}, {good_, true}}) {
    FakeVendor v({.cert = c.leaf.cert, .key = c.leaf.key, .tls11_only = c.tls11});
    ASSERT_EQ(P({"add", "--id", "bad", "--base-url", v.BaseURL(), "--key", "k"}).code, 0);
    auto r = P({"test", "bad"});
    EXPECT_EQ(r.code, 1) << c.leaf.cert;
    EXPECT_NE(r.out.find("不可达：Get \"" + v.BaseURL() + "/models\": tls: "), std::string::npos) << r.out;
    EXPECT_TRUE(v.Requests().empty());
  }
}

// The pid of a running process whose command line holds marker.
int FindProcess(const std::string& marker) {
  DIR* d = opendir("/proc");
  if (!d) return -1;
  int found = -1;
  while (dirent* e = readdir(d)) {
    int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(marker) != std::string::npos && cmd.find("gateway") != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

TEST_F(ProviderTest, KeyFromStandardInputStaysOutOfArgv) {
  AllowLocalhost();
  FakeVendor v({.cert = good_.cert, .key = good_.key});
  v.Route("/stdin/models", Reply{.hang = true});
  const std::string key = "sk-from-stdin-0123456789";
  std::string url = v.BaseURL() + "/stdin";
  Out result;
  std::thread run([&] { result = P({"models", "--base-url", url, "--key", "-"}, key + "\n"); });
  int pid = -1;
  for (int i = 0; i < 200 && (pid < 0 || v.Requests().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    pid = FindProcess(url);
  }
  ASSERT_GT(pid, 0);
  std::string cmdline = Slurp("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  EXPECT_NE(cmdline.find(url), std::string::npos);
  ASSERT_FALSE(v.Requests().empty());
  EXPECT_EQ(v.Requests()[0].Header("Authorization"), "Bearer " + key);
  v.Stop();
  run.join();
  EXPECT_EQ(result.code, 1);

  ASSERT_EQ(P({"add-preset", "deepseek", "--key", "-"}, "  sk-stdin-key-9999 \n").code, 0);
  EXPECT_EQ(ListJSON()["providers"][0]["key_mask"], "sk-…9999");
}

// A home outside /tmp: the configuration container's key lives in the (stand-in) keychain.
class KeychainProviderTest : public ProviderTest {
 protected:
  std::string BaseDir() const override { return "/var/tmp"; }
};

TEST_F(KeychainProviderTest, SealsUnderTheKeychainKey) {
  ASSERT_EQ(P({"add-preset", "deepseek", "--key", "sk-test1234567890abcd"}).code, 0);
  EXPECT_TRUE(Slurp(root_ + "/gateway/providers.json").starts_with("VXVE1"));
  EXPECT_FALSE(Exists(root_ + "/.vxve1-key"));
  auto item = Exec({Bin("standin/security"), "find-generic-password", "-s", "varnox", "-a", "vxve1-key", "-w"});
  EXPECT_EQ(item.code, 0) << item.err;
  EXPECT_EQ(ListJSON()["providers"][0]["key_mask"], "sk-…abcd");
}

}  // namespace
}  // namespace e2e
