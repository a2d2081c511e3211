// The project API (/session, /file, /settle) through curl against `ondemand serve` and the
// gateway, and the ondemand command's status and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "serve_home.h"

namespace e2e {
namespace {

using varnox::Json;

const std::vector<std::string> kNoCode = {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"};

class ProjectAPI : public ServeTest {
 protected:
  void SetUp() override {
    ServeTest::SetUp();
    ASSERT_EQ(Run({"init"}, kNoCode).code, 0);
    Put("a.txt", "alpha\n");
    Put("b.txt", "beta\n");
    Put("d/c.txt", "gamma\n");
    auto lock = Run({"lock", src_, "p"}, kNoCode);
    ASSERT_EQ(lock.code, 0) << lock.err;
    outside_ = base_ + "/outside.txt";
    WriteFile(outside_, "outside\n");
  }
  // ondemand serve on a free port; waits for /healthz. It runs under a link named
  // varnox-e2e, so its command line never reads "varnox ondemand serve": `ondemand stop`
  // finds it by its PID file, and a stop in another test run on this machine (which looks
  // for that text) leaves it alone, as this one leaves theirs.
  pid_t Ondemand(int port) {
    const std::string exe = base_ + "/varnox-e2e";
    if (!Exists(exe)) fs::create_symlink(Bin("bin/varnox"), exe);
    pid_t pid = Spawn({exe, "ondemand", "serve", "--port", std::to_string(port)}, kNoCode, base_ + "/ondemand.out");
    for (int i = 0; i < 500; ++i) {
      if (Curl({"http://127.0.0.1:" + std::to_string(port) + "/healthz"}) == "ok 200") return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "ondemand did not come up";
    return pid;
  }
  std::string Auth(const std::string& tok) { return "Authorization: Bearer " + tok; }
  std::string WS(const std::string& rel) { return root_ + "/plain/p/" + rel; }
  std::string outside_;
};

// The ondemand words, status and stop with nothing serving, then the road of the API with
// its refusals against the stand-alone server. One test: stop ends every ondemand server of
// this machine, so no other test may run one at the same time.
TEST_F(ProjectAPI, OndemandCommandAndRoad) {
  auto none = Run({"ondemand"});
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("usage: varnox ondemand serve|status|stop [--port N]"), std::string::npos);
  EXPECT_NE(Run({"ondemand", "bogus"}).err.find("usage: varnox ondemand"), std::string::npos);
  auto bad = Run({"ondemand", "status", "--port", "0"});
  EXPECT_NE(bad.err.find("ondemand: --port 非法: \"0\"（应为 1..65535）"), std::string::npos) << bad.err;
  int port = FreePort();  // nothing listens here yet
  for (const char* text : {"0", "-5", "text", ""}) {
    WriteFile(root_ + "/gateway/ondemand.pid", text);
    auto st = Run({"ondemand", "status", "--port", std::to_string(port)});
    EXPECT_EQ(st.code, 1);
    EXPECT_EQ(st.out, "ondemand 127.0.0.1:" + std::to_string(port) + " online=false pid=0\n");
    EXPECT_NE(st.err.find("ondemand: /healthz 未响应。下一步: 1) varnox ondemand serve --port " + std::to_string(port) +
                          " 启动"),
              std::string::npos);
  }
  // A PID file naming some other process: removed, that process left alone.
  pid_t other = Spawn({"/bin/sleep", "30"}, {});
  WriteFile(root_ + "/gateway/ondemand.pid", std::to_string(other) + "\n");
  auto idle = Run({"ondemand", "stop", "--port", "1234"});
  EXPECT_EQ(idle.code, 0);
  EXPECT_EQ(idle.out, "ondemand 未在跑\n");
  EXPECT_FALSE(Exists(root_ + "/gateway/ondemand.pid"));
  EXPECT_EQ(::kill(other, 0), 0);

  pid_t pid = Ondemand(port);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string tok = Slurp(root_ + "/gateway/token");
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(Slurp(base_ + "/ondemand.out"), "ondemand 已并入 gateway（单网关）。使用: varnox gateway serve --port " +
                                                std::to_string(port) + "\n兼容模式仍监听 " + std::to_string(port) +
                                                "，但推荐改走 gateway 9999\n");
  auto st = Run({"ondemand", "status", "--port", std::to_string(port)});
  EXPECT_EQ(st.code, 0) << st.err;
  EXPECT_EQ(st.out, "ondemand 127.0.0.1:" + std::to_string(port) + " online=true pid=" + std::to_string(pid) + "\n");

  EXPECT_EQ(Curl({base + "/nope"}), "404 page not found\n 404");
  EXPECT_EQ(Curl({"-d", "{}", base + "/session"}), "unauthorized\n 401");
  EXPECT_EQ(Curl({"-H", "Authorization: bearer " + tok, "-d", "{}", base + "/session"}), "unauthorized\n 401");
  EXPECT_EQ(Curl({"-H", "Authorization: vxs.bm9wZQ.AAAA", "-d", "{}", base + "/session"}), "unauthorized\n 401");
  EXPECT_EQ(Curl({"-H", Auth(tok), base + "/session"}), "method\n 405");
  EXPECT_EQ(Curl({"-H", Auth(tok), "-d", R"({"project":"p","ttl":"x"})", base + "/session"}).substr(0, 10),
            "bad json: ");
  EXPECT_EQ(Curl({"-H", Auth(tok), "-d", R"({"project":"../x"})", base + "/session"}).substr(0, 17), "项目名非法: ");
  // Writing before a session: 409 naming the state.
  EXPECT_EQ(Curl({"-H", Auth(tok), "--data-binary", "x", base + "/file?p=p&path=a.txt"}),
            "no active session; work start first (state=none)\n 409");

  // The bare machine token opens the session; ttl 0 means 7200.
  std::string sess = Curl({"-H", "Authorization: " + tok, "-d", R"({"project":"p","ttl":0})", base + "/session"});
  ASSERT_EQ(sess.substr(sess.size() - 4), " 200") << sess;
  auto j = varnox::ParseJson(sess.substr(0, sess.size() - 4));
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"expires_at", "modules", "project", "released", "token"}));
  EXPECT_EQ((*j)["project"], "p");
  EXPECT_EQ((*j)["released"], 3);
  std::string scoped = (*j)["token"];
  EXPECT_EQ(scoped.substr(0, 4), "vxs.");
  bool audited = false;
  for (auto& rec : AuditLines("vault.jsonl"))
    if (rec.value("event", "") == "ondemand-session") audited = rec.value("ttl", 0) == 7200;
  EXPECT_TRUE(audited);

  // Another project's scoped token: 403.
  EXPECT_EQ(Curl({"-H", Auth(scoped), base + "/file?p=q&path=a.txt"}),
            "forbidden: token scoped to another project\n 403");

  // Writes beneath the workspace only.
  EXPECT_EQ(Curl({"-H", Auth(scoped), "--data-binary", "edited\n", base + "/file?p=p&path=a.txt"}), "ok 200");
  EXPECT_EQ(Slurp(WS("a.txt")), "edited\n");
  EXPECT_EQ(Curl({"-H", Auth(scoped), "--data-binary", "new\n", base + "/file?p=p&path=n/e/w.txt"}), "ok 200");
  EXPECT_EQ(Mode(WS("n/e")), 0700u);
  EXPECT_EQ(Mode(WS("n/e/w.txt")), 0600u);
  ASSERT_EQ(::symlink(outside_.c_str(), WS("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(base_.c_str(), WS("dirlink").c_str()), 0);
  ASSERT_EQ(::link(outside_.c_str(), WS("hard.txt").c_str()), 0);
  for (const char* rel : {"link.txt", "dirlink/outside.txt", "dirlink/sub/x.txt", "hard.txt", "../outside.txt", "n"}) {
    std::string r = Curl({"-H", Auth(scoped), "--data-binary", "PWNED", base + "/file?p=p&path=" + rel});
    EXPECT_EQ(r.substr(r.size() - 4), " 400") << rel << ": " << r;
  }
  EXPECT_EQ(Slurp(outside_), "outside\n");
  EXPECT_FALSE(Exists(base_ + "/sub"));
  ::unlink(WS("hard.txt").c_str());
  ::unlink(WS("link.txt").c_str());
  ::unlink(WS("dirlink").c_str());

  // 8 MiB is written whole, one byte more is refused with nothing written.
  std::string big(8 << 20, 'z');
  WriteFile(base_ + "/big", big);
  EXPECT_EQ(Curl({"-H", Auth(scoped), "--data-binary", "@" + base_ + "/big", base + "/file?p=p&path=big.bin"}),
            "ok 200");
  EXPECT_EQ(Slurp(WS("big.bin")).size(), big.size());
  WriteFile(base_ + "/big", big + "z");
  EXPECT_EQ(Curl({"-H", Auth(scoped), "--data-binary", "@" + base_ + "/big", base + "/file?p=p&path=big2.bin"}),
            "payload too large\n 413");
  EXPECT_FALSE(Exists(WS("big2.bin")));
  ::unlink(WS("big.bin").c_str());

  // GET returns stored bytes, not the unsettled edit.
  EXPECT_EQ(Curl({"-H", Auth(scoped), base + "/file?p=p&path=a.txt"}), "alpha\n 200");
  EXPECT_EQ(Curl({"-H", Auth(scoped), "-X", "PUT", base + "/file?p=p&path=a.txt"}), "method\n 405");

  // A fresh write (and a lease) blocks settle unless force is exactly "1"; GET settles too.
  WriteFile(WS(".lease"), "");
  std::string held = Curl({"-H", Auth(scoped), base + "/settle?p=p&force=true"});
  EXPECT_EQ(held.substr(held.size() - 4), " 409") << held;
  ::unlink(WS(".lease").c_str());
  std::string settled = Curl({"-H", Auth(scoped), base + "/settle?p=p&force=1"});
  ASSERT_EQ(settled.substr(settled.size() - 4), " 200") << settled;
  auto sj = varnox::ParseJson(settled.substr(0, settled.size() - 4));
  ASSERT_TRUE(sj);
  EXPECT_EQ((*sj)["modified"], Json::array({"a.txt"}));
  EXPECT_EQ((*sj)["added"], Json::array({"n/e/w.txt"}));
  ExpectVerifyOK("p", kNoCode);
  std::string after = Curl({"-H", Auth(tok), base + "/file?p=p&path=a.txt"});
  EXPECT_EQ(after.substr(after.size() - 4), " 400") << after;  // no session, nothing read

  // 30 failures answer 401, the 31st 429; a success clears the count.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Curl({"-d", "{}", base + "/session"}), "unauthorized\n 401") << i;
  EXPECT_EQ(Curl({"-d", "{}", base + "/session"}), "too many auth failures\n 429");
  EXPECT_EQ(Curl({"-H", Auth(tok), "--data-binary", "x", base + "/file?p=p&path=b.txt"}),
            "no active session; work start first (state=none)\n 409");
  EXPECT_EQ(Curl({"-d", "{}", base + "/session"}), "unauthorized\n 401");

  auto stop = Run({"ondemand", "stop"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "ondemand 已停止（1 个进程）\n");
  int ws = Reap(pid);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
  EXPECT_FALSE(Exists(root_ + "/gateway/ondemand.pid"));
}

// The same road through the sandboxed gateway; a bare x-api-key passes the gateway's door
// and gets the API's own 401.
TEST_F(ProjectAPI, ThroughSandboxedGateway) {
  int port = FreePort();
  Serve(port, {"VARNOX_ALLOW_NO_CODE=1", "VARNOX_TEST_ISSUER=1"});
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string tok = Slurp(root_ + "/gateway/token");
  ASSERT_EQ(tok.size(), 64u);
  EXPECT_EQ(Curl({"-H", "x-api-key: " + tok, "-d", "{}", base + "/session"}), "unauthorized\n 401");
  std::string sess = Curl({"-H", Auth(tok), "-d", R"({"project":"p"})", base + "/session"});
  ASSERT_EQ(sess.substr(sess.size() - 4), " 200") << sess;
  std::string scoped = (*varnox::ParseJson(sess.substr(0, sess.size() - 4)))["token"];
  EXPECT_EQ(Curl({"-H", Auth(scoped), "--data-binary", "via gw\n", base + "/file?p=p&path=b.txt"}), "ok 200");
  std::string settled = Curl({"-H", Auth(scoped), base + "/settle?p=p&force=1"});
  EXPECT_EQ(settled.substr(settled.size() - 4), " 200") << settled;
  ExpectVerifyOK("p", kNoCode);
}

}  // namespace
}  // namespace e2e
