// Real coding agents and the vendors' SDKs inside `varnox agent`: each test enters a network
// namespace of its own (only loopback, and the sandbox doctor's outside address on a local
// veth), where the sandboxed `gateway serve` on 127.0.0.1:9999 fronts the fake HTTPS vendor.
// The agents find the gateway only through what the run gives them (forced base URLs, or the
// private HOME's generated configuration); the vendor sees its own keys, never a token of
// the gateway.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "gateway/testing/fake_vendor.h"
#include "npm_fixtures.h"
#include "serve_home.h"

namespace e2e {
namespace {

using varnox::Json;
using varnox::gateway::testing::FakeVendor;
using varnox::gateway::testing::Logged;
using varnox::gateway::testing::ModelReply;
using varnox::gateway::testing::TestPKI;

constexpr char kAnswer[] = "hello from the fake vendor";
constexpr char kNoCode[] =
    "error: agent: 无活跃会话，需要 --code（App：grant --purpose work-start）；（仅自动化测试可豁免）\n";

class AgentRunNet : public ServeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the test network namespace needs root";
    ServeTest::SetUp();
    // The npm packages first, while the registry can still be reached.
    agents_ = AgentModules(&agents_why_);
    sdk_ = SDKNodeDir(&sdk_why_);
    // This thread, and every thread and process it starts from here, in a fresh network
    // namespace; TearDown returns to the one the test began in.
    outer_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(outer_ns_, 0);
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    auto net = Exec({"/bin/sh", "-c",
                     "ip link set lo up && ip link add vx0 type veth peer name vx1 && "
                     "ip addr add 1.1.1.1/32 dev vx0 && ip link set vx0 up && ip link set vx1 up"});
    ASSERT_EQ(net.code, 0) << net.err;
    // The outside address answers, so the doctor's refusal to reach it means something.
    outside_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    inet_pton(AF_INET, "1.1.1.1", &a.sin_addr);
    ASSERT_EQ(bind(outside_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    ASSERT_EQ(listen(outside_, 64), 0);

    fs::create_directories(base_ + "/pki");
    fs::create_directories(base_ + "/tmp");
    pki_ = std::make_unique<TestPKI>(base_ + "/pki");
    auto leaf = pki_->MakeLeaf("vendor", {"localhost"});
    vendor_ = std::make_unique<FakeVendor>(FakeVendor::Options{.cert = leaf.cert, .key = leaf.key});
    vendor_->Respond([](const Logged& q) { return ModelReply(q, kAnswer); });

    ASSERT_EQ(Run({"init"}).code, 0);
    Put("a.txt", "alpha\n");
    Put("b.txt", "beta\n");
    Put("d/c.txt", "gamma\n");
    auto lock = Run({"lock", src_, "p"});
    ASSERT_EQ(lock.code, 0) << lock.err;
    WriteFile(root_ + "/gateway/allowed-hosts.txt", "localhost\n");
    WriteFile(root_ + "/gateway/upstreams.json",
              "{\"anthropic\": \"" + vendor_->BaseURL() + "\", \"openai\": \"" + vendor_->BaseURL() +
                  "\", \"anthropic_key\": \"sk-ant-vendor\", \"openai_key\": \"sk-openai-vendor\"}");
    ::chmod((root_ + "/gateway").c_str(), 0700);
    // Sandboxed, as users run it.
    Spawn({Bin("bin/varnox"), "gateway", "serve", "--ca-file", pki_->caFile()}, {}, base_ + "/serve.out");
    for (int i = 0; i < 500 && Curl({"http://127.0.0.1:9999/healthz"}) != "ok 200"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(Curl({"http://127.0.0.1:9999/healthz"}), "ok 200") << Slurp(base_ + "/serve.out");
    ASSERT_NE(Slurp(root_ + "/run/gateway.sandbox").find("sandboxed=on"), std::string::npos);
    token_ = Slurp(root_ + "/gateway/token");
  }
  void TearDown() override {
    vendor_.reset();
    ServeTest::TearDown();
    if (outside_ >= 0) close(outside_);
    if (outer_ns_ >= 0) {
      EXPECT_EQ(setns(outer_ns_, CLONE_NEWNET), 0);
      close(outer_ns_);
    }
  }
  // The runs' environment: no grant code needed, a temporary directory apart from HOME, and
  // the agents' programs on PATH.
  std::vector<std::string> Env(const std::vector<std::string>& extra) const override {
    std::vector<std::string> env;
    for (auto& e : HomeTest::Env(extra))
      if (!e.starts_with("PATH=")) env.push_back(e);
    env.push_back("PATH=" + path_ + "/usr/bin:/bin");
    env.push_back("TMPDIR=" + base_ + "/tmp");
    env.push_back("VARNOX_PASSPHRASE=-");
    if (waive_codes_) env.push_back("VARNOX_ALLOW_NO_CODE=1");
    env.push_back("VARNOX_TEST_ISSUER=1");
    return env;
  }

  // `varnox agent p <words…>` with stdin at its end.
  Out Agent(std::vector<std::string> words) {
    words.insert(words.begin(), {Bin("bin/varnox"), "agent", "p"});
    auto run = Launch(words, {}, std::chrono::minutes(2));
    EXPECT_TRUE(run);
    return run ? Out{run->exit_code, run->out, run->err} : Out{-1, "", ""};
  }

  // What the vendor got carries its own key and neither of the gateway's tokens.
  void ExpectOnlyVendorKeys(const std::vector<Logged>& reqs) {
    for (const auto& q : reqs)
      for (const auto& [k, v] : q.headers) {
        EXPECT_EQ(v.find(token_), std::string::npos) << q.target << " " << k;
        EXPECT_EQ(v.find("vxs."), std::string::npos) << q.target << " " << k << ": " << v;
      }
  }
  void ExpectSettled(const Out& r) {
    EXPECT_NE(r.out.find("agent settled exit=0 summary=map["), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("FAIL doctor"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(root_ + "/plain/.varnox-active-p"));
    if (Exists(root_ + "/run/agent-home")) EXPECT_TRUE(fs::is_empty(root_ + "/run/agent-home"));
  }

  // A work-start code from the test issuer.
  std::string Code() {
    auto g = Run({"grant", "p", "--purpose", "work-start"});
    EXPECT_EQ(g.code, 0) << g.err;
    size_t at = g.out.find("code=");
    return at == std::string::npos ? "" : g.out.substr(at + 5, g.out.find(' ', at) - at - 5);
  }

  bool waive_codes_ = true;
  int outer_ns_ = -1, outside_ = -1;
  std::unique_ptr<TestPKI> pki_;
  std::unique_ptr<FakeVendor> vendor_;
  std::string token_, path_;
  std::string agents_, agents_why_, sdk_, sdk_why_;
};

// `claude -p` with the private HOME of `--agent claude` (settings generated for the gateway)
// and without it (the forced ANTHROPIC_BASE_URL and key alone).
TEST_F(AgentRunNet, ClaudePrintThroughTheGateway) {
  if (agents_.empty()) GTEST_SKIP() << agents_why_;
  path_ = agents_ + "@anthropic-ai/claude-code-linux-x64";
  if (!Exists(path_ + "/claude")) GTEST_SKIP() << "no native claude for this machine in " << path_;
  path_ += ":";
  for (bool privateHome : {true, false}) {
    SCOPED_TRACE(privateHome ? "--agent claude" : "forced environment");
    size_t before = vendor_->Requests().size();
    std::vector<std::string> words = {"--", "claude", "-p", "hi"};
    if (privateHome)
      words.insert(words.begin(), {"--agent", "claude"});
    else
      words.push_back("--no-session-persistence");  // the real home stays read-only
    auto r = Agent(words);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(kAnswer), std::string::npos) << r.out << r.err;
    ExpectSettled(r);
    auto reqs = vendor_->Requests();
    reqs.erase(reqs.begin(), reqs.begin() + static_cast<long>(before));
    ASSERT_FALSE(reqs.empty());
    for (const auto& q : reqs) {
      EXPECT_TRUE(q.target.starts_with("/v1/messages")) << q.target;
      EXPECT_EQ(q.Header("x-api-key"), "sk-ant-vendor") << q.target;
    }
    ExpectOnlyVendorKeys(reqs);
  }
  ExpectVerifyOK("p");
}

// `codex exec` with the private HOME of `--agent codex` (config.toml generated for the
// gateway: the responses API with the scoped token as bearer).
TEST_F(AgentRunNet, CodexExecThroughTheGateway) {
  if (agents_.empty()) GTEST_SKIP() << agents_why_;
  path_ = agents_ + ".bin:";
  auto r = Agent({"--agent", "codex", "--", "codex", "exec", "--skip-git-repo-check", "hi"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(kAnswer), std::string::npos) << r.out << r.err;
  ExpectSettled(r);
  auto reqs = vendor_->Requests();
  ASSERT_FALSE(reqs.empty());
  for (const auto& q : reqs) {
    EXPECT_EQ(q.target, "/v1/responses");
    EXPECT_EQ(q.Header("authorization"), "Bearer sk-openai-vendor");
  }
  ExpectOnlyVendorKeys(reqs);
  ExpectVerifyOK("p");
}

// A small agent on the official SDKs, configured by the run's environment alone: its edit is
// settled, its calls are masked on the way and priced in the usage report.
TEST_F(AgentRunNet, SDKCallsFromInsideARun) {
  if (sdk_.empty()) GTEST_SKIP() << sdk_why_;
  auto r = Agent({"--", "/usr/bin/node", sdk_ + "/agent_calls.mjs"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto got = varnox::ParseJson(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(got) << r.out;
  EXPECT_TRUE((*got)["key"].get<std::string>().starts_with("vxs.")) << r.out;
  EXPECT_EQ((*got)["anthropic_create"], kAnswer);
  EXPECT_EQ((*got)["anthropic_stream"]["usage"]["output_tokens"], 130);
  EXPECT_EQ((*got)["openai_chat_stream"]["text"], kAnswer);
  EXPECT_EQ((*got)["openai_chat_stream"]["usage"]["prompt_tokens"], 25);
  EXPECT_EQ((*got)["openai_responses_stream"], kAnswer);
  EXPECT_NE(r.out.find("agent settled exit=0 summary=map[added:[] deleted:[] files:3 modified:[a.txt] ok:true"),
            std::string::npos)
      << r.out;
  ExpectSettled(r);
  ExpectVerifyOK("p");

  auto reqs = vendor_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.body.find("hunter22"), std::string::npos) << q.body;
    EXPECT_NE(q.body.find("password=****"), std::string::npos) << q.body;
  }
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-ant-vendor");
  EXPECT_EQ(reqs[2].Header("authorization"), "Bearer sk-openai-vendor");
  ExpectOnlyVendorKeys(reqs);

  // The usage report lists the four calls once the gateway's records are written.
  int calls = 0;
  for (int i = 0; i < 100 && calls < 4; ++i) {
    calls = 0;
    if (auto rep = varnox::ParseJson(Run({"gateway", "usage", "--json"}).out); rep && (*rep)["rows"].is_array())
      for (const auto& row : (*rep)["rows"]) calls += row["requests"].get<int>();
    if (calls < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(calls, 4);
}

// The grant rule: a run that finds no live session opens one only with a code (spent once);
// a live session is reused and a code given with it stays unspent; a session that was live at
// the command's check but has expired when the run looks again is not reopened.
TEST_F(AgentRunNet, GrantCheckedAgainWhenTheRunLooks) {
  waive_codes_ = false;
  const std::string marker = root_ + "/plain/.varnox-active-p";
  auto none = Agent({"--", "true"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.starts_with(kNoCode)) << none.err;
  EXPECT_FALSE(Exists(marker));

  std::string code = Code();
  auto once = Agent({"--code", code, "--", "true"});
  EXPECT_EQ(once.code, 0) << once.err;
  ExpectSettled(once);
  auto twice = Agent({"--code", code, "--", "true"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_NE(twice.err.find("授权码无效、已用或已过期"), std::string::npos) << twice.err;
  EXPECT_FALSE(Exists(marker));

  ASSERT_EQ(Run({"work", "start", "p", "--code", Code()}).code, 0);
  std::string kept = Code();
  auto live = Agent({"--code", kept, "--", "true"});
  EXPECT_EQ(live.code, 0) << live.err;
  ExpectSettled(live);
  auto reuse = Run({"work", "start", "p", "--code", kept});
  EXPECT_EQ(reuse.code, 0) << "the code given with a live session was spent: " << reuse.err;

  // Live for the command, expired two hours later when the run reads the marker again.
  std::string before = Slurp(marker);
  ASSERT_FALSE(before.empty());
  auto late = Launch({Bin("testbin/varnox-test"), "agent", "p", "--", "true"}, {"VX_TEST_AGENT_CLOCK_AHEAD=7200"},
                     std::chrono::minutes(1));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->exit_code, 1);
  EXPECT_TRUE(late->err.starts_with(kNoCode)) << late->err;
  EXPECT_EQ(Slurp(marker), before);
  EXPECT_EQ(Run({"settle", "p", "--force"}).code, 0);
}

}  // namespace
}  // namespace e2e
