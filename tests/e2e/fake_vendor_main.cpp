// The fake HTTPS vendor as a program, for the demo: `varnox-fake-vendor DIR` makes a test CA
// (DIR/pki/ca.pem) and a certificate for localhost, answers as a canned model (the Anthropic
// and OpenAI APIs, plain and streamed) on an ephemeral loopback port, writes the port to
// DIR/port once it listens and appends every request it reads to DIR/requests.jsonl. Runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "base/json.h"
#include "gateway/testing/fake_vendor.h"

using varnox::gateway::testing::FakeVendor;
using varnox::gateway::testing::Logged;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varnox-fake-vendor DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir + "/pki");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread; taken with sigwait below

  varnox::gateway::testing::TestPKI pki(dir + "/pki");
  auto leaf = pki.MakeLeaf("vendor", {"localhost"});
  FakeVendor vendor(FakeVendor::Options{.cert = leaf.cert, .key = leaf.key});
  std::mutex mu;
  vendor.Respond([&](const Logged& q) {
    varnox::Json headers = varnox::Json::object();
    for (const auto& [k, v] : q.headers) headers[k] = v;
    varnox::Json rec = {{"method", q.method}, {"target", q.target}, {"headers", headers}, {"body", q.body}};
    {
      std::lock_guard lk(mu);
      std::ofstream(dir + "/requests.jsonl", std::ios::app) << rec.dump() << "\n";
    }
    return varnox::gateway::testing::ModelReply(q, "Done: f2 now returns 20.");
  });
  { std::ofstream(dir + "/port.tmp") << vendor.port() << "\n"; }
  std::filesystem::rename(dir + "/port.tmp", dir + "/port");
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
