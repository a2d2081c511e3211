// `ondemand serve|status|stop [--port N]`: the project API served alone on loopback (the
// older way; the gateway mounts the same handler), a health check of whatever listens on the
// port, and stopping the processes that serve it.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "vault/agent/project_api.h"

namespace varnox::cli {
namespace {

constexpr int kOndemandPort = 9998;
constexpr int kGatewayPort = 9999;
constexpr const char* kUsage = "usage: varnox ondemand serve|status|stop [--port N]";

// A GET of /healthz on loopback that gives up after three seconds: true for a 200.
bool healthy(int port) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  bool ok = false;
  http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "close");
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  stream.expires_after(std::chrono::seconds(3));
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) return;
    http::async_write(stream, req, [&](beast::error_code ec2, size_t) {
      if (ec2) return;
      http::async_read(stream, buf, res, [&](beast::error_code ec3, size_t) { ok = !ec3 && res.result_int() == 200; });
    });
  });
  ioc.run();
  return ok;
}

}  // namespace

// The command line of process pid, or "" when ps fails.
std::string psCommand(int pid) {
  auto r =
      platform::Run({.argv = {platform::ToolPath(platform::Tool::Ps), "-o", "command=", "-p", std::to_string(pid)}});
  if (!r || r->exit_code != 0) return "";
  return std::string(TrimSpace(r->out));
}

Status cmdOndemand(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.empty()) return Fail(kUsage);
  int port = kOndemandPort;
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] != "--port") continue;
    const std::string& v = words[++i];
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 65535)
      return Fail(Sprintf("ondemand: --port 非法: %q（应为 1..65535）", v));
    port = n;
  }
  const std::string& sub = words[0];
  if (sub != "serve" && sub != "status" && sub != "stop") return Fail(kUsage);
  auto p = paths();
  if (!p) return Fail(p.error());
  if (sub == "serve") {
    Fprintf(stdout, "ondemand 已并入 gateway（单网关）。使用: varnox gateway serve --port %d\n", port);
    Fprintf(stdout, "兼容模式仍监听 %d，但推荐改走 gateway %d\n", port, kGatewayPort);
    std::fflush(stdout);
    return vault::ServeOnDemand(*p, Sprintf("127.0.0.1:%d", port),
                                [](const std::string& line) { Fprintf(stderr, "%s\n", line); });
  }
  if (sub == "status") {
    bool online = healthy(port);
    int pid = vault::ReadOndemandPID(*p);
    Fprintf(stdout, "ondemand 127.0.0.1:%d online=%s pid=%d\n", port, online ? "true" : "false", pid);
    if (online) return Ok();
    return Fail(Sprintf(
        "ondemand: /healthz 未响应。下一步: 1) varnox ondemand serve --port %d 启动  2) 仍失败看 ~/.varnox/audit/",
        port));
  }
  std::set<int> signalled;
  const int self = ::getpid();
  auto attempt = [&](int pid) {
    if (pid < 1 || pid == self || signalled.count(pid)) return;
    std::string cmd = psCommand(pid);
    if (cmd.find("varnox") == std::string::npos || cmd.find("ondemand serve") == std::string::npos) return;
    // Only a process the signal reached counts as stopped.
    if (::kill(pid, SIGTERM) == 0) signalled.insert(pid);
  };
  if (int pid = vault::ReadOndemandPID(*p); pid > 0) {
    attempt(pid);
    vault::RemoveOndemandPID(*p);
  }
  auto pg = platform::Run({.argv = {platform::ToolPath(platform::Tool::Pgrep), "-f", "varnox ondemand serve"}});
  if (pg && pg->exit_code == 0) {
    std::istringstream in(pg->out);
    for (std::string w; in >> w;) {
      int n = 0;
      auto [q, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
      if (ec != std::errc() || q != w.data() + w.size()) n = 0;
      attempt(n);
    }
  }
  if (!signalled.empty())
    Fprintf(stdout, "ondemand 已停止（%d 个进程）\n", static_cast<int>(signalled.size()));
  else
    Fprintf(stdout, "ondemand 未在跑\n");
  return Ok();
}

}  // namespace varnox::cli
