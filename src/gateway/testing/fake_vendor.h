// Test doubles of the vendors' HTTPS endpoints: a certificate authority made with the openssl
// command, and a fake vendor (Beast over OpenSSL) on an ephemeral loopback port that answers
// scripted statuses and bodies per path, can redirect, hang or offer only TLS 1.1, and logs
// every request it reads. Tests reach it as https://localhost:<port>.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varnox::gateway::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A CA under dir (ca.pem, ca.key) and leaf certificates it signs.
class TestPKI {
 public:
  // Makes the CA; aborts the test binary when openssl fails.
  explicit TestPKI(std::string dir);
  const std::string& caFile() const { return ca_pem_; }
  struct Leaf {
    std::string cert, key;
  };
  // A server certificate for the DNS names and IP addresses, signed by this CA (self_signed:
  // by itself).
  Leaf MakeLeaf(const std::string& label, const std::vector<std::string>& dns_names, bool self_signed = false,
                const std::vector<std::string>& ip_addrs = {});

 private:
  std::string dir_, ca_pem_, ca_key_;
};

struct Reply {
  int status = 200;
  Fields headers;  // Content-Type defaults to application/json
  std::string body;
  std::chrono::milliseconds delay{0};
  bool hang = false;  // read the request, never answer (until the vendor stops)
  // An answer streamed chunked in these pieces instead of body; gate(i), when set, is called
  // before piece i goes out (a test holds it until its client got piece i - 1).
  std::vector<std::string> chunks;
  std::function<void(size_t)> gate;
  bool cut = false;         // end the connection after the pieces, without the final chunk
  bool drop_after = false;  // close the connection after this answer, without saying so
};

struct Logged {
  std::string method, target;
  Fields headers;
  std::string body;

  // The first value of name (any case), or empty.
  std::string Header(const std::string& name) const;
};

class FakeVendor {
 public:
  struct Options {
    std::string cert, key;
    bool tls11_only = false;
    bool ipv6 = false;  // listen on [::1] instead of 127.0.0.1
    bool log = true;    // false: keep no request log (benchmarks)
  };
  explicit FakeVendor(Options opts);
  ~FakeVendor();
  FakeVendor(const FakeVendor&) = delete;
  FakeVendor& operator=(const FakeVendor&) = delete;

  uint16_t port() const { return port_; }
  // https://localhost:<port>
  std::string BaseURL() const;

  // The reply for a path (the target without its query); others get fallback (404).
  void Route(const std::string& path, Reply reply);
  void Fallback(Reply reply);
  // Chooses the reply from the whole request, ahead of the routes (none: the routes decide).
  void Respond(std::function<std::optional<Reply>(const Logged&)> fn);
  std::vector<Logged> Requests() const;
  int Connections() const { return connections_; }
  void Stop();

 private:
  struct Impl;
  void acceptLoop();
  void serve(int fd);
  Reply replyFor(const std::string& path) const;

  Options opts_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stopped_cv_;
  std::map<std::string, Reply> routes_;
  Reply fallback_{.status = 404, .body = "not found\n"};
  std::function<std::optional<Reply>(const Logged&)> respond_;
  std::vector<Logged> log_;
  std::set<int> open_fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
};

// A canned model behind the fake vendor, for real clients (CLIs, SDKs): the Anthropic
// messages API and OpenAI chat completions and responses, plain or streamed as the
// request's "stream" asks, in the shapes the vendors publish. The answer is text, the model
// is the request's own, and the usage is input 25, output 130 tokens. Other paths: none.
// Use: vendor.Respond([](const Logged& q) { return ModelReply(q, "text"); }).
std::optional<Reply> ModelReply(const Logged& req, const std::string& text);

}  // namespace varnox::gateway::testing
