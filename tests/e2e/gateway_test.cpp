// The gateway commands and the gateway's share of the key-custody commands, run through the
// built varnox in a throwaway home.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "audit/audit.h"
#include "base/timefmt.h"
#include "e2e_home.h"
#include "gateway/testing/fake_vendor.h"
#include "npm_fixtures.h"
#include "serve_home.h"

namespace e2e {
namespace {

// A home outside /tmp, so that the machine token lives in the (stand-in) keychain.
class KeychainHomeTest : public HomeTest {
 protected:
  std::string BaseDir() const override { return "/var/tmp"; }
  std::string KeychainToken() {
    auto r = Exec({Bin("standin/security"), "find-generic-password", "-s", "varnox", "-a", "gateway-token", "-w"});
    return r.code == 0 ? r.out : "";
  }
};

TEST_F(KeychainHomeTest, RotateGatewayToken) {
  auto add = Exec({Bin("standin/security"), "add-generic-password", "-s", "varnox", "-a", "gateway-token", "-w",
                   "0123456789abcdef0123"});
  ASSERT_EQ(add.code, 0) << add.err;
  auto r = Run({"keys", "rotate", "gateway-token"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "rotated gateway-token → v2（Bearer 已重铸；重启网关后旧 token 才失效）\n");
  std::string tok = KeychainToken();
  EXPECT_EQ(tok.size(), 65u) << tok;
  EXPECT_NE(tok, "0123456789abcdef0123\n");
  EXPECT_FALSE(Exists(root_ + "/gateway/token"));
  int rotations = 0;
  for (const auto& rec : AuditLines("vault.jsonl"))
    if (rec.value("event", "") == "key-rotate") {
      ++rotations;
      EXPECT_EQ(rec.value("key_id", ""), "gateway-token");
      EXPECT_EQ(rec.value("version", 0), 2);
      EXPECT_EQ(rec.value("restart_required", false), true);
    }
  EXPECT_EQ(rotations, 1);
  auto again = Run({"keys", "rotate", "gateway-token"});
  EXPECT_EQ(again.out, "rotated gateway-token → v3（Bearer 已重铸；重启网关后旧 token 才失效）\n");
}

// A rotation that can store the new token nowhere leaves token and registry unchanged.
TEST_F(KeychainHomeTest, FailedRotationChangesNothing) {
  auto add = Exec({Bin("standin/security"), "add-generic-password", "-s", "varnox", "-a", "gateway-token", "-w",
                   "0123456789abcdef0123"});
  ASSERT_EQ(add.code, 0) << add.err;
  auto list = Run({"keys", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  WriteFile(base_ + "/login-keychain/fail-write", "");
  WriteFile(root_ + "/gateway", "not a directory");
  auto r = Run({"keys", "rotate", "gateway-token"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("keys: 重铸网关 Bearer 失败: "), std::string::npos) << r.err;
  EXPECT_EQ(KeychainToken(), "0123456789abcdef0123\n");
  auto after = Run({"keys", "list"});
  EXPECT_EQ(after.out, list.out);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(GatewayCommandTest, WordsAndRefusals) {
  auto none = Run({"gateway"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("usage: varnox gateway serve|status|token|test|stop|provider"), std::string::npos);
  auto unknown = Run({"gateway", "bogus"});
  EXPECT_NE(unknown.err.find("gateway: 未知子命令 bogus"), std::string::npos) << unknown.err;
  for (const char* bad : {"0", "70000", "abc"}) {
    auto r = Run({"gateway", "serve", "--port", bad});
    EXPECT_NE(r.err.find(std::string("gateway: --port 非法: \"") + bad + "\"（应为 1..65535）"), std::string::npos)
        << r.err;
  }
  // A gateway whose sandbox cannot be made (here: a profile path it must refuse) never
  // serves unsandboxed.
  auto closed = Run({"gateway", "serve", "--port", std::to_string(FreePort())}, {"TMPDIR=/tmp/vx\"unsafe"});
  EXPECT_EQ(closed.code, 1);
  EXPECT_NE(closed.err.find("gateway: 无法套沙箱，拒绝无防护启动（应急可设 VARNOX_GATEWAY_SANDBOX=0）: "),
            std::string::npos);
  EXPECT_FALSE(Exists(root_ + "/run/gateway.pid"));
  auto tok = Run({"gateway", "token"});
  EXPECT_EQ(tok.code, 1);
  EXPECT_EQ(tok.out, "");
  EXPECT_NE(tok.err.find("gateway token: 仅 App 可取（父进程须为签名 Varnox，禁止脚本/终端套取）"), std::string::npos);
}

TEST_F(GatewayCommandTest, StatusAndSelfTest) {
  auto test = Run({"gateway", "test"});
  ASSERT_EQ(test.code, 0) << test.err;
  EXPECT_EQ(test.out, "gateway test OK\nauth=401-when-missing auth=200-when-bearer mask=on\n");
  EXPECT_FALSE(Exists(root_ + "/gateway/token"));
  auto recs = AuditLines("gateway.jsonl");
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].value("event", ""), "auth-fail");
  EXPECT_EQ(recs[1].value("event", ""), "local-echo");
  EXPECT_EQ(Slurp(root_ + "/audit/gateway.jsonl").find("gwprobe"), std::string::npos);

  auto st = Run({"gateway", "status"});
  ASSERT_EQ(st.code, 0) << st.err;
  std::string tok = Slurp(root_ + "/gateway/token");
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(st.out, "require_auth=true token=" + tok.substr(0, 8) + "…\n");
}

TEST_F(GatewayCommandTest, ServeWritesRunFilesAndStopEndsIt) {
  int port = FreePort();
  pid_t pid = Serve(port);
  std::string tok = Slurp(root_ + "/gateway/token");
  EXPECT_EQ(Slurp(root_ + "/run/gateway.pid"), std::to_string(pid));
  EXPECT_EQ(Mode(root_ + "/run/gateway.pid"), 0600u);
  EXPECT_EQ(Slurp(root_ + "/run/gateway.sandbox"),
            "sandboxed=off\npid=" + std::to_string(pid) + "\nport=" + std::to_string(port) + "\n");
  EXPECT_EQ(Slurp(base_ + "/serve.out"), "gateway listening 127.0.0.1:" + std::to_string(port) +
                                             " (loopback only) token=" + tok.substr(0, 8) +
                                             "…  [单网关] /session /file /settle + 模型出口\n");
  // The project API is mounted behind the front door.
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(Curl({"-H", "Authorization: Bearer " + tok, "-d", "{}", base + "/session"}).substr(0, 17), "项目名非法: ");
  EXPECT_EQ(Curl({"-d", "{}", base + "/session"}), "unauthorized\n 401");

  auto stop = Run({"gateway", "stop"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "gateway stopped pid " + std::to_string(pid) + " port 0\n");
  int ws = Reap(pid);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT) << ws;
  EXPECT_FALSE(Exists(root_ + "/run/gateway.pid"));
  EXPECT_FALSE(Exists(root_ + "/run/gateway.sandbox"));
  EXPECT_EQ(AuditLines("gateway.jsonl").front().value("event", ""), "listen");
}

TEST_F(GatewayCommandTest, SandboxedServeSaysSo) {
  int port = FreePort();
  pid_t pid = Serve(port, {"VARNOX_GATEWAY_SANDBOXED=1"});
  EXPECT_EQ(Slurp(root_ + "/run/gateway.sandbox"),
            "sandboxed=on\npid=" + std::to_string(pid) + "\nport=" + std::to_string(port) + "\n");
  // A second serve on the taken port fails and removes the run files it wrote.
  auto second = Run({"gateway", "serve", "--port", std::to_string(port)}, {"VARNOX_GATEWAY_SANDBOX=0"});
  EXPECT_EQ(second.code, 1);
  EXPECT_FALSE(Exists(root_ + "/run/gateway.pid"));
}

TEST_F(GatewayCommandTest, StopSignalsOnlyGateways) {
  // No pid file, no port: fails, and a leftover sandbox file goes.
  WriteFile(root_ + "/run/gateway.sandbox", "sandboxed=off\n");
  auto none = Run({"gateway", "stop"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("gateway stop: 未找到监听进程"), std::string::npos);
  EXPECT_FALSE(Exists(root_ + "/run/gateway.sandbox"));

  // A pid file naming a dead process: the success line, both run files gone.
  pid_t dead = Spawn({"/bin/true"}, {});
  Reap(dead);
  WriteFile(root_ + "/run/gateway.pid", std::to_string(dead));
  WriteFile(root_ + "/run/gateway.sandbox", "x");
  auto d = Run({"gateway", "stop", "--port", "x"});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, "gateway stopped pid " + std::to_string(dead) + " port 0\n");
  EXPECT_FALSE(Exists(root_ + "/run/gateway.pid"));
  EXPECT_FALSE(Exists(root_ + "/run/gateway.sandbox"));

  // A pid file naming a live stranger: removed, the stranger untouched.
  pid_t sleeper = Spawn({"/bin/sleep", "30"}, {});
  WriteFile(root_ + "/run/gateway.pid", std::to_string(sleeper));
  auto s = Run({"gateway", "stop"});
  EXPECT_EQ(s.code, 1);
  EXPECT_FALSE(Exists(root_ + "/run/gateway.pid"));
  EXPECT_EQ(::kill(sleeper, 0), 0);

  // By port, with a client connected: only the listening gateway is signalled.
  int port = FreePort();
  pid_t gw = Serve(port);
  ::unlink((root_ + "/run/gateway.pid").c_str());
  pid_t client = Spawn(
      {"/usr/bin/python3", "-c",
       "import socket,time\ns=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\ntime.sleep(30)"},
      {});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto byPort = Run({"gateway", "stop", "--port", std::to_string(port)});
  EXPECT_EQ(byPort.code, 0) << byPort.err;
  EXPECT_EQ(byPort.out, "gateway stopped pid " + std::to_string(gw) + " port " + std::to_string(port) + "\n");
  int ws = Reap(gw);
  EXPECT_TRUE(WIFSIGNALED(ws)) << ws;
  EXPECT_EQ(::kill(client, 0), 0);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

class GatewayReportTest : public HomeTest {};

TEST_F(GatewayReportTest, UsageJsonAndDays) {
  auto fresh = Run({"gateway", "usage", "--json"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "{\n  \"days\": 7,\n  \"rows\": null\n}\n");
  ASSERT_EQ(Run({"gateway", "test"}).code, 0);  // the stream exists now, without proxy records
  EXPECT_EQ(Run({"gateway", "usage", "--json"}).out, "{\n  \"days\": 7,\n  \"rows\": []\n}\n");
  struct Case {
    std::vector<std::string> words;
    std::string days;
  } cases[] = {{{"--days", "0"}, "7"},
               {{"--days", "401"}, "7"},
               {{"--days", "x"}, "7"},
               {{"--days", "400"}, "400"},
               {{"--days"}, "7"}};
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"gateway", "usage", "--json"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(Run(argv).out, "{\n  \"days\": " + c.days + ",\n  \"rows\": []\n}\n");
  }
  EXPECT_EQ(Run({"gateway", "usage"}).out, "近 7 天没有经网关的模型请求。\n");
}

TEST_F(GatewayReportTest, UsageText) {
  std::string now = varnox::RFC3339NanoUTC(varnox::Now());
  std::string lines =
      R"({"event":"proxy","ts":")" + now +
      R"(","status":200,"family":"openai","ms":12,"model":"MiniMax-M4","provider":"minimax","input_tokens":1000,"output_tokens":20,"cache_read_tokens":5})"
      "\n"
      R"({"event":"proxy","ts":")" +
      now +
      R"(","status":502,"family":"anthropic","ms":3,"model":"glm-4.6"})"
      "\n"
      R"({"event":"proxy","ts":")" +
      now +
      R"(","status":200,"family":"anthropic","ms":3,"model":"glm-4.6","input_tokens":10,"output_tokens":2})"
      "\n"
      R"({"event":"proxy","ts":")" +
      now +
      R"(","status":200,"family":"openai","ms":3,"model":"mystery","input_tokens":10,"output_tokens":2})"
      "\n";
  WriteFile(root_ + "/audit/gateway.jsonl", lines);
  auto r = Run({"gateway", "usage"}, {"TZ=UTC"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string day = now.substr(0, 10);
  EXPECT_NE(r.out.find("近 7 天用量（按天 × 供应商 × 模型）：\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  " + day + "  （手工上游）       glm-4.6            请求2    错误1        3ms  in=10 out=2" +
                       std::string(24, ' ') + "≈0.0001 CNY ⚠未核对\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  " + day +
                       "  minimax      MiniMax-M4         请求1    错误0       12ms  in=1000 out=20 cache=5            "
                       " ≈0.0054 CNY\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("（未定价）"), std::string::npos);
  EXPECT_NE(r.out.find("合计：输入 1020 · 输出 24 · 缓存命中 5 tokens（真实总量 1044）"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find(
          "⚠ 有 1 条带 token 的请求没定价（单价表缺该模型）：varnox gateway pricing set <模型> --input X --output Y\n"),
      std::string::npos);
  EXPECT_NE(
      r.out.find("⚠ 有 1 条请求没取到 token 用量（OpenAI 流需客户端开 stream_options.include_usage），成本不含它们\n"),
      std::string::npos);
  EXPECT_TRUE(r.out.ends_with(
      "（成本按官方口径逐条计算：Anthropic 的 input_tokens 已排除缓存命中；DeepSeek 按请求时刻判高峰/空闲）\n"));
}

TEST_F(GatewayReportTest, PricingCommands) {
  auto set = Run({"gateway", "pricing", "set", "m", "--input", "1.5", "--output", "2"});
  ASSERT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "已定价 m：input=1.5 output=2 （每百万 token；已写入覆盖表，内置官方价不受影响）\n");
  EXPECT_EQ(Slurp(root_ + "/gateway/pricing.json").substr(0, 5), "VXVE1");
  EXPECT_EQ(Mode(root_ + "/gateway/pricing.json"), 0600u);
  auto list = Run({"gateway", "pricing", "list", "--json"});
  EXPECT_NE(list.out.find("\"m\": {\n      \"input\": 1.5,\n      \"output\": 2,\n      \"currency\": \"CNY\"\n    }"),
            std::string::npos)
      << list.out;
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"set", "m", "--input", "abc", "--output", "2"}, "pricing set: --input 不是数字: \"abc\""},
      {{"set", "m", "--input", "1", "--output", "-2"}, "gateway: 价格不能为负"},
      {{"set", "m", "--input", "inf", "--output", "2"}, "pricing set: --input 不是数字: \"inf\""},
      {{"set", "m", "--input", "1", "--output", "2", "--cache", "x"}, "pricing set: --cache 不是数字: \"x\""},
      {{"set", "m", "--input", "1"}, "pricing set: 需要 --input 与 --output（每百万 token 价格）"},
      {{"set", "--input", "1", "--output", "2"},
       "usage: varnox gateway pricing set <model> --input X --output Y [--cache Z] [--currency C]"},
      {{"unset"}, "usage: varnox gateway pricing unset <model>"},
      {{"unset", "nothing"}, "gateway: 没有该模型的覆盖价：nothing"},
      {{}, "usage: varnox gateway pricing list|set <model>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"gateway", "pricing"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = Run(argv);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // An override of a built-in model drops its tiers until unset brings them back.
  ASSERT_EQ(Run({"gateway", "pricing", "set", "MiniMax-M3", "--input", "3", "--output", "4"}).code, 0);
  EXPECT_EQ(Run({"gateway", "pricing", "list"}).out.find("总输入 >512000"), std::string::npos);
  auto unset = Run({"gateway", "pricing", "unset", "MiniMax-M3"});
  EXPECT_EQ(unset.out, "已删除 MiniMax-M3 的覆盖价（回到内置官方价；内置表也没有 = 未定价）\n");
  EXPECT_NE(Run({"gateway", "pricing", "list"}).out.find("      总输入 >512000：input=4.2 output=16.8 cache=0.84\n"),
            std::string::npos);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

using varnox::gateway::testing::FakeVendor;
using varnox::gateway::testing::Logged;
using varnox::gateway::testing::Reply;
using varnox::gateway::testing::TestPKI;

// Answers in the shapes the vendors publish, chosen by path and the request's "stream".
std::optional<Reply> VendorAnswer(const Logged& req) {
  bool stream =
      req.body.find("\"stream\":true") != std::string::npos || req.body.find("\"stream\": true") != std::string::npos;
  std::string path = req.target.substr(0, req.target.find('?'));
  Reply r;
  if (path == "/v1/messages" && !stream) {
    r.body =
        R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test","content":[{"type":"text","text":"hello from claude"}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":3}})";
    return r;
  }
  if (path == "/v1/messages") {
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunks = {
        SSE({{"message_start",
              R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant","model":"claude-test","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"output_tokens":1}}})"}}),
        SSE({{"content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"}}),
        SSE({{"content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"}}),
        SSE({{"content_block_delta",
              R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"}}),
        SSE({{"content_block_stop", R"({"type":"content_block_stop","index":0})"}}),
        SSE({{"message_delta",
              R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":130}})"}}),
        SSE({{"message_stop", R"({"type":"message_stop"})"}})};
    return r;
  }
  if (path == "/v1/chat/completions" && !stream) {
    r.body =
        R"({"id":"c1","object":"chat.completion","created":1,"model":"MiniMax-M4","choices":[{"index":0,"message":{"role":"assistant","content":"hello from gpt"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1000000,"completion_tokens":1000000,"total_tokens":2000000}})";
    return r;
  }
  if (path == "/v1/chat/completions") {
    r.headers = {{"Content-Type", "text/event-stream"}};
    auto chunk = [](const std::string& delta) {
      return "data: "
             "{\"id\":\"c2\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"gpt-test\",\"choices\":[{"
             "\"index\":0,\"delta\":{\"content\":\"" +
             delta + "\"},\"finish_reason\":null}]}\n\n";
    };
    r.chunks = {chunk("one "), chunk("two"),
                "data: "
                "{\"id\":\"c2\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"gpt-test\",\"choices\":["
                "],\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":2,\"total_tokens\":9}}\n\n",
                "data: [DONE]\n\n"};
    return r;
  }
  if (path == "/v1/responses") {
    r.headers = {{"Content-Type", "text/event-stream"}};
    std::string resp =
        R"({"id":"resp_1","object":"response","created_at":1,"model":"MiniMax-M4","status":"in_progress","output":[]})";
    r.chunks = {
        SSE({{"response.created", R"({"type":"response.created","sequence_number":0,"response":)" + resp + "}"}}),
        SSE({{"response.output_text.delta",
              R"({"type":"response.output_text.delta","sequence_number":1,"item_id":"m1","output_index":0,"content_index":0,"delta":"ab"})"}}),
        SSE({{"response.output_text.delta",
              R"({"type":"response.output_text.delta","sequence_number":2,"item_id":"m1","output_index":0,"content_index":0,"delta":"cd"})"}}),
        SSE({{"response.completed",
              R"({"type":"response.completed","sequence_number":3,"response":{"id":"resp_1","object":"response","created_at":1,"model":"MiniMax-M4","status":"completed","output":[],"usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6}}})"}})};
    return r;
  }
  return std::nullopt;
}

class GatewaySDKTest : public GatewayCommandTest {
 protected:
  void SetUp() override {
    GatewayCommandTest::SetUp();
    fs::create_directories(base_ + "/pki");
    pki_ = std::make_unique<TestPKI>(base_ + "/pki");
    auto leaf = pki_->MakeLeaf("vendor", {"localhost"});
    vendor_ = std::make_unique<FakeVendor>(FakeVendor::Options{.cert = leaf.cert, .key = leaf.key});
    vendor_->Respond(VendorAnswer);
    WriteFile(root_ + "/gateway/allowed-hosts.txt", "localhost\n");
    WriteFile(root_ + "/gateway/upstreams.json",
              "{\"anthropic\": \"" + vendor_->BaseURL() + "\", \"openai\": \"" + vendor_->BaseURL() +
                  "\", \"anthropic_key\": \"sk-ant-vendor\", \"openai_key\": \"sk-openai-vendor\"}");
    ::chmod((root_ + "/gateway").c_str(), 0700);
  }
  void TearDown() override {
    vendor_.reset();
    GatewayCommandTest::TearDown();
  }
  pid_t ServeTLS(int port) {
    pid_t pid =
        Spawn({Bin("bin/varnox"), "gateway", "serve", "--port", std::to_string(port), "--ca-file", pki_->caFile()},
              {"VARNOX_GATEWAY_SANDBOX=0"}, base_ + "/serve.out");
    for (int i = 0; i < 500; ++i) {
      if (Curl({"http://127.0.0.1:" + std::to_string(port) + "/healthz"}) == "ok 200") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pid;
  }
  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<FakeVendor> vendor_;
};

TEST_F(GatewaySDKTest, OfficialSDKsThroughServe) {
  std::string why;
  std::string sdk = SDKNodeDir(&why);
  if (sdk.empty()) GTEST_SKIP() << "vendor SDKs not installable here: " << why;
  int port = FreePort();
  pid_t gw = ServeTLS(port);
  std::string token = Slurp(root_ + "/gateway/token");
  ASSERT_EQ(token.size(), 64u);
  auto r =
      varnox::platform::Run({.argv = {"/usr/bin/env", "node", sdk + "/clients.mjs"},
                             .timeout = std::chrono::seconds(60),
                             .env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin",
                                                             "GATEWAY_URL=http://127.0.0.1:" + std::to_string(port),
                                                             "GATEWAY_TOKEN=" + token}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  auto got = varnox::ParseJson(r->out);
  ASSERT_TRUE(got) << r->out;
  EXPECT_EQ((*got)["anthropic_create"], "hello from claude");
  EXPECT_EQ((*got)["anthropic_stream"]["deltas"], varnox::Json::array({"Hel", "lo"}));
  EXPECT_EQ((*got)["anthropic_stream"]["usage"]["input_tokens"], 25);
  EXPECT_EQ((*got)["anthropic_stream"]["usage"]["output_tokens"], 130);
  EXPECT_EQ((*got)["openai_chat"], "hello from gpt");
  EXPECT_EQ((*got)["openai_chat_stream"]["deltas"], varnox::Json::array({"one ", "two"}));
  EXPECT_EQ((*got)["openai_chat_stream"]["usage"]["prompt_tokens"], 7);
  EXPECT_EQ((*got)["openai_responses_stream"], varnox::Json::array({"ab", "cd"}));

  auto reqs = vendor_->Requests();
  ASSERT_EQ(reqs.size(), 5u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.body.find("hunter22"), std::string::npos) << q.body;
    EXPECT_NE(q.body.find("password=****"), std::string::npos) << q.body;
    EXPECT_NE(q.body.find("Varnox 文件边界"), std::string::npos) << q.target;
    for (const auto& [k, v] : q.headers) EXPECT_EQ(v.find(token), std::string::npos) << k;
  }
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-ant-vendor");
  EXPECT_EQ(reqs[2].Header("authorization"), "Bearer sk-openai-vendor");

  ASSERT_EQ(Run({"gateway", "stop"}).code, 0);
  Reap(gw);
  auto usage = Run({"gateway", "usage", "--json"});
  auto rep = varnox::ParseJson(usage.out);
  ASSERT_TRUE(rep) << usage.out;
  int calls = 0;
  bool priced = false;
  for (const auto& row : (*rep)["rows"]) {
    calls += row["requests"].get<int>();
    if (row["model"] == "MiniMax-M4") {
      EXPECT_EQ(row["cost"], 25);
      EXPECT_EQ(row["currency"], "CNY");
      EXPECT_EQ(row["priced"], true);
      EXPECT_EQ(row["price_verified"], true);
      priced = true;
    }
  }
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(priced) << usage.out;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// One POST over a fresh connection; the status code, or 0.
int PostOnce(int port, const std::string& token) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return 0;
  }
  std::string body = "{\"model\":\"claude-test\",\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}";
  std::string req =
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
      "application/json\r\nx-api-key: " +
      token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  close(fd);
  if (!got.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(got.c_str() + 9);
}

TEST_F(GatewaySDKTest, NothingLostWhenStoppedAtOnce) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  int port = FreePort();
  pid_t gw = ServeTLS(port);
  std::string token = Slurp(root_ + "/gateway/token");
  constexpr int kCalls = 1000;
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kCalls; ++i)
    clients.emplace_back([&] {
      if (PostOnce(port, token) == 200) ++ok;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), kCalls);
  auto stop = Run({"gateway", "stop"});
  ASSERT_EQ(stop.code, 0) << stop.err;
  int ws = Reap(gw);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGINT) << ws;
  int proxies = 0;
  for (const auto& rec : AuditLines("gateway.jsonl")) proxies += rec.value("event", "") == "proxy";
  EXPECT_EQ(proxies, kCalls);
  std::string stream = root_ + "/audit/gateway.jsonl";
  EXPECT_FALSE(varnox::audit::VerifyChain(stream).broken);
  EXPECT_FALSE(varnox::audit::VerifyAnchor(stream).mismatch) << varnox::audit::VerifyAnchor(stream).reason;
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A running gateway keeps the token it started with until it is restarted.
TEST_F(GatewayCommandTest, RotationTakesEffectOnRestart) {
  int port = FreePort();
  pid_t gw = Serve(port);
  std::string old = Slurp(root_ + "/gateway/token");
  auto rot = Run({"keys", "rotate", "gateway-token"});
  ASSERT_EQ(rot.code, 0) << rot.err;
  std::string fresh = Slurp(root_ + "/gateway/token");
  ASSERT_EQ(fresh.size(), 64u);
  ASSERT_NE(fresh, old);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/up/x";
  auto call = [&](const std::string& tok) {
    return Curl({"-H", "x-api-key: " + tok, "-H", "Content-Type: application/json", "-d", "{}", url});
  };
  EXPECT_EQ(call(old), "{} 200");
  EXPECT_EQ(call(fresh), "unauthorized\n 401");
  ASSERT_EQ(Run({"gateway", "stop"}).code, 0);
  Reap(gw);
  gw = Serve(port);
  EXPECT_EQ(call(old), "unauthorized\n 401");
  EXPECT_EQ(call(fresh), "{} 200");
}

}  // namespace
}  // namespace e2e
