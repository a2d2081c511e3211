// The fixture of the tests that start long-running servers of the built varnox (gateway
// serve, ondemand serve): a free loopback port, spawning with the test environment, curl,
// and reaping what was spawned.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "e2e_home.h"

namespace e2e {

// A free loopback port: bound, read and released (the kernel does not hand it out again
// at once).
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  close(fd);
  return ntohs(a.sin_port);
}

// An event stream: "event: <name>" (when a name is given) and "data: <data>" per event.
inline std::string SSE(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out;
  for (const auto& [name, data] : events) {
    if (!name.empty()) out += "event: " + name + "\n";
    out += "data: " + data + "\n\n";
  }
  return out;
}

class ServeTest : public HomeTest {
 protected:
  void TearDown() override {
    for (pid_t p : spawned_) {
      ::kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    HomeTest::TearDown();
  }
  // Starts argv with the test environment, standard output into out_path; returns the pid.
  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const std::string& out_path = "/dev/null") {
    std::vector<std::string> env = Env(extra_env);
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      int nul = open("/dev/null", O_RDWR);
      dup2(nul, 0);
      std::vector<char*> av, ev;
      for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
      av.push_back(nullptr);
      for (auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
      ev.push_back(nullptr);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    spawned_.push_back(pid);
    return pid;
  }
  // serve on a free port, sandbox off; waits until /healthz answers.
  pid_t Serve(int port, std::vector<std::string> env = {"VARNOX_GATEWAY_SANDBOX=0"}) {
    pid_t pid =
        Spawn({Bin("bin/varnox"), "gateway", "serve", "--port", std::to_string(port)}, env, base_ + "/serve.out");
    for (int i = 0; i < 500; ++i) {
      if (Curl({"http://127.0.0.1:" + std::to_string(port) + "/healthz"}) == "ok 200") return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "gateway did not come up";
    return pid;
  }
  std::string Curl(std::vector<std::string> extra) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "-", "-w", " %{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = varnox::platform::Run({.argv = argv, .timeout = std::chrono::seconds(20)});
    return r ? r->out : "";
  }
  // Waits for pid to end; its wait status.
  int Reap(pid_t pid) {
    int st = 0;
    for (int i = 0; i < 500; ++i) {
      if (waitpid(pid, &st, WNOHANG) == pid) {
        std::erase(spawned_, pid);
        return st;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::vector<pid_t> spawned_;
};

class GatewayCommandTest : public ServeTest {};

}  // namespace e2e
