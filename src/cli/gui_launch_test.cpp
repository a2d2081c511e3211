#include "cli/gui_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/temp_home.h"
#include "cli/mitm_flags.h"
#include "cli/stop_signals.h"

namespace varnox::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << data;
}

TEST(MitmFlags, WordsAndRefusals) {
  auto ok = parseMitmFlags({"--port", "9000", "--gateway", "http://localhost:7000", "--launch-arg", "--x",
                            "--launch-arg", "y", "--gui-root", "/a", "--gui-root", "/b", "--allow-tunnel", "--sandbox",
                            "gui", "--agent", "minimax", "--port", "9001"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->port, 9001);  // the last occurrence
  EXPECT_THAT(ok->launchArgs, ElementsAre("--x", "y"));
  EXPECT_THAT(ok->guiRoots, ElementsAre("/a", "/b"));
  EXPECT_TRUE(ok->allowTunnel);
  EXPECT_EQ(ok->sandbox, "gui");

  struct Case {
    Words words;
    std::string want;
  } cases[] = {
      {{"--port=9000"}, "mitm: 未知参数 \"--port=9000\""},
      {{"serve"}, "mitm: 未知参数 \"serve\""},
      {{"--port"}, "mitm: --port 缺参数"},
      {{"--gui-root"}, "mitm: --gui-root 缺参数"},
      {{"--launch-arg"}, "mitm: --launch-arg 缺参数"},
      {{"--ca-file"}, "mitm: --ca-file 缺参数"},
      {{"--port", "0"}, "mitm: --port 非法: \"0\"（应为 1..65535）"},
      {{"--port", "70000"}, "mitm: --port 非法: \"70000\"（应为 1..65535）"},
      {{"--port", "9x"}, "mitm: --port 非法: \"9x\"（应为 1..65535）"},
      {{"--sandbox", "full"}, "mitm: --sandbox 目前只支持 gui（收到 \"full\"）"},
      {{"--gateway", "http://10.0.0.5:9999"}, "mitm: --gateway 只允许回环地址: \"http://10.0.0.5:9999\""},
      {{"--gateway", "http://evil.example:9999"}, "mitm: --gateway 只允许回环地址: \"http://evil.example:9999\""},
      {{"--gateway", "http://localhost.evil.example"},
       "mitm: --gateway 只允许回环地址: \"http://localhost.evil.example\""},
      {{"--gateway", "ftp://127.0.0.1:9999"}, "mitm: --gateway 只允许回环地址: \"ftp://127.0.0.1:9999\""},
      {{"--gateway", "127.0.0.1:9999"}, "mitm: --gateway 只允许回环地址: \"127.0.0.1:9999\""},
      {{"--gateway", "http://u@evil.example@127.0.0.1/"},
       "mitm: --gateway 只允许回环地址: \"http://u@evil.example@127.0.0.1/\""},
  };
  for (const auto& c : cases) {
    auto r = parseMitmFlags(c.words);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  for (std::string g : {"http://127.0.0.1:9999", "https://127.8.9.10", "http://[::1]:9999/base", "http://LOCALHOST:1"})
    EXPECT_TRUE(parseMitmFlags({"--gateway", g})) << g;

  EXPECT_EQ(mitmGatewayPort("http://127.0.0.1:7001"), 7001);
  EXPECT_EQ(mitmGatewayPort("http://127.0.0.1"), 9999);
  EXPECT_EQ(mitmGatewayPort("http://127.0.0.1:0"), 9999);
  EXPECT_EQ(mitmGatewayPort("http://[::1]:8000/x"), 8000);
}

TEST(GuiLaunch, ChromiumArgs) {
  EXPECT_THAT(chromiumLaunchArgs({"--a"}, 9443, {"P1", "P2"}),
              ElementsAre("--a", "--proxy-server=127.0.0.1:9443", "--ignore-certificate-errors-spki-list=P1,P2"));
  EXPECT_THAT(chromiumLaunchArgs({"--proxy-server=x:1"}, 9443, {"P"}),
              ElementsAre("--proxy-server=x:1", "--ignore-certificate-errors-spki-list=P"));
  EXPECT_THAT(chromiumLaunchArgs({}, 1, {}), ElementsAre("--proxy-server=127.0.0.1:1"));
  // A bare prefix counts as present; the pin flag of the caller is kept as it is.
  EXPECT_THAT(chromiumLaunchArgs({"--proxy-server=", "--ignore-certificate-errors-spki-list="}, 2, {"P"}),
              ElementsAre("--proxy-server=", "--ignore-certificate-errors-spki-list="));
}

class GuiLaunchTest : public testutil::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    env().Set("VARNOX_STANDIN_DIR", VARNOX_STANDIN_DIR);
    env().Set("VARNOX_STANDIN_SCREENCAPTURE_DIR", base_ + "/screen");
    spit(home_ + "/.minimax/config.yaml", "provider:\n  minimax:\n    api_key: real-key\n");
  }
  // A program at a path of its own (a copy of sh), so its command line names only it.
  std::string app(const std::string& name) {
    std::string p = base_ + "/" + name;
    fs::copy_file("/bin/sh", p);
    return p;
  }
  launchOptions opts() {
    launchOptions o;
    o.Agent = "minimax";
    o.ProxyPort = 9443;
    o.CAPath = base_ + "/bundle.pem";
    o.GatewayPort = 9999;
    o.LeafSPKIs = [] { return Result<std::vector<std::string>>(std::vector<std::string>{"PIN1=", "PIN2="}); };
    return o;
  }
};

TEST_F(GuiLaunchTest, DirectLaunchSeesTheProxyPrivateHomeAndNoSecret) {
  env().Set("VARNOX_PASSPHRASE", "pass-phrase-secret");
  env().Set("OPENAI_API_KEY", "sk-real-vendor-key");
  env().Set("VARNOX_SEAL_PASS", "seal-secret");
  int extra = socket(AF_INET, SOCK_STREAM, 0);  // not close-on-exec, as a listener is
  ASSERT_GE(extra, 3);

  std::string report = base_ + "/report";
  launchOptions o = opts();
  o.Launch = app("fakeapp");
  o.LaunchArgs = {"-c",
                  "{ echo \"args=$0 $1\"; echo \"home=$HOME\"; env; echo fds; ls -l /proc/$$/fd; "
                  "cat \"$HOME/.minimax/config.yaml\"; } > " +
                      report};
  ::testing::internal::CaptureStdout();
  Status s = launchGUI(o);
  std::string printed = ::testing::internal::GetCapturedStdout();
  close(extra);
  ASSERT_TRUE(s) << s.error().message();

  std::string gh = root_ + "/run/gui-home/minimax";
  EXPECT_THAT(printed, HasSubstr("私有 HOME：" + gh + "（已搬 MiniMax Code）\n  · .minimax/config.yaml\n"));
  EXPECT_THAT(printed, HasSubstr("Chromium 栈：已注入 --proxy-server 与 2 个叶子 SPKI 白名单\n"));
  EXPECT_THAT(printed, HasSubstr("启动：" + o.Launch + " -c "));
  EXPECT_THAT(printed, Not(HasSubstr("--no-sandbox")));

  std::string r = slurp(report);
  EXPECT_THAT(r, HasSubstr("args=--proxy-server=127.0.0.1:9443 --ignore-certificate-errors-spki-list=PIN1=,PIN2=\n"));
  EXPECT_THAT(r, HasSubstr("home=" + gh + "\n"));
  EXPECT_THAT(r, HasSubstr("HTTPS_PROXY=http://127.0.0.1:9443\n"));
  EXPECT_THAT(r, HasSubstr("wss_proxy=http://127.0.0.1:9443\n"));
  EXPECT_THAT(r, HasSubstr("NODE_EXTRA_CA_CERTS=" + o.CAPath + "\n"));
  EXPECT_THAT(r, HasSubstr("NO_PROXY=127.0.0.1,localhost,::1\n"));
  EXPECT_THAT(r, HasSubstr("api_key: real-key"));
  EXPECT_THAT(r, Not(HasSubstr("pass-phrase-secret")));
  EXPECT_THAT(r, Not(HasSubstr("sk-real-vendor-key")));
  EXPECT_THAT(r, Not(HasSubstr("seal-secret")));
  std::string fds = r.substr(r.find("fds\n") + 4);
  fds = fds.substr(0, fds.find("provider"));
  EXPECT_THAT(fds, Not(HasSubstr("socket:"))) << fds;    // the listener-like descriptor stayed behind
  EXPECT_THAT(fds, HasSubstr("0 -> /dev/null")) << fds;  // standard input is empty
  EXPECT_EQ(fs::status(gh).permissions() & fs::perms::all, fs::perms::owner_all);

  // An app that fails reports its status.
  o.LaunchArgs = {"-c", "exit 3"};
  ::testing::internal::CaptureStdout();
  s = launchGUI(o);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "mitm: App 退出: exit status 3");

  o.Launch = base_ + "/no-such-app";
  ::testing::internal::CaptureStdout();
  s = launchGUI(o);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("mitm: 启动 App 失败: fork/exec " + o.Launch + ": "));
}

TEST_F(GuiLaunchTest, RefusalsBeforeAnyStart) {
  launchOptions o = opts();
  o.Launch = "/bin/true";

  launchOptions none = o;
  none.Agent = "";
  EXPECT_EQ(launchGUI(none).error().message(), "mitm: --launch 必须配 --agent（要知道搬哪些配置）或 --home");

  launchOptions unknown = o;
  unknown.Agent = "nosuch";
  EXPECT_EQ(launchGUI(unknown).error().message(), "mitm: 未知 Agent \"nosuch\"（varnox agent-config list 看清单）");

  launchOptions missing = o;
  missing.Agent = "codex";  // no ~/.codex here
  EXPECT_EQ(launchGUI(missing).error().message(), "mitm: Codex CLI / Codex++ 的受管配置一个都没搬（真实家目录 " +
                                                      home_ +
                                                      " 下没有）—— 接管不成立：App 在私有 HOME 里找不到自己的凭据");

  launchOptions pinless = o;
  pinless.LeafSPKIs = [] { return Result<std::vector<std::string>>(std::unexpected(Error("no leaf"))); };
  ::testing::internal::CaptureStdout();
  auto s = launchGUI(pinless);
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(s.error().message(), "mitm: 算叶子 SPKI 失败（Chromium 栈需要它来放行 CA）: no leaf");

  // gui tier: an agent outside the allow-list.
  launchOptions gui = o;
  gui.Sandbox = "gui";
  gui.Agent = "codex";
  gui.Home = base_ + "/h";
  EXPECT_THAT(launchGUISandboxed({}, gui).error().message(),
              HasSubstr("mitm: gui 沙箱档目前只对白名单 Agent 开放（\"codex\" 不在名单里）。\n名单：minimax。"));

  // A running instance of the same executable; helpers do not count.
  gui.Agent = "minimax";
  gui.Launch = app("Minimax");
  pid_t helper = fork();
  if (helper == 0) {
    execl(gui.Launch.c_str(), gui.Launch.c_str(), "-c", "sleep 30", "Minimax Helper", nullptr);
    _exit(127);
  }
  usleep(200000);
  EXPECT_TRUE(runningInstances(gui.Launch).empty());
  pid_t inst = fork();
  if (inst == 0) {
    execl(gui.Launch.c_str(), gui.Launch.c_str(), "-c", "sleep 30", nullptr);
    _exit(127);
  }
  usleep(200000);
  EXPECT_THAT(runningInstances(gui.Launch), ElementsAre(inst));
  EXPECT_EQ(launchGUISandboxed({}, gui).error().message(),
            "mitm: " + gui.Launch + " 已在运行（pid [" + std::to_string(inst) +
                "]）—— gui 沙箱接管必须独占运行。\nChromium "
                "的进程单例会把命令行转交给已有实例，沙箱实例会直接退出（假接管）。\n请先退出它再重试");
  for (pid_t p : {helper, inst}) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }

  // The launching chain holds Screen Recording: refused unless accepted.
  spit(base_ + "/screen/state", "granted");
  ::testing::internal::CaptureStdout();
  s = launchGUISandboxed({}, gui);
  (void)::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("mitm: gui 档拒绝启动 —— screencapture 成功（exit=0）"));
  EXPECT_THAT(s.error().message(), HasSubstr("或显式加 --i-accept-screen-recording（审计留痕）"));
}

TEST_F(GuiLaunchTest, SignalKillsTheAppGroup) {
  BlockStopSignals();
  std::string pidFile = base_ + "/pids";
  launchOptions o = opts();
  o.Agent = "";
  o.Home = base_ + "/apphome";
  o.Launch = app("grouped");
  // The app and a child of its own, both recorded.
  o.LaunchArgs = {"-c", "sleep 60 & echo $$ $! > " + pidFile + "; wait"};
  std::thread sender([&] {
    for (int i = 0; i < 100 && slurp(pidFile).empty(); i++) usleep(20000);
    kill(getpid(), SIGINT);
  });
  ::testing::internal::CaptureStdout();
  Status s = launchGUI(o);
  std::string printed = ::testing::internal::GetCapturedStdout();
  sender.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_THAT(printed, HasSubstr("mitm proxy stopped\n"));
  EXPECT_THAT(printed, Not(HasSubstr("Chromium")));  // --home only: no flags, nothing copied
  std::istringstream in(slurp(pidFile));
  pid_t app = 0, child = 0;
  in >> app >> child;
  ASSERT_GT(child, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; i++) {
    std::string st = slurp("/proc/" + std::to_string(child) + "/stat");
    gone = st.empty() || st.find(") Z ") != std::string::npos;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone) << "the app's child survived the signal";
}

}  // namespace
}  // namespace varnox::cli
