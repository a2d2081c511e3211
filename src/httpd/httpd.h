// The one HTTP/1.1 layer of varnox's loopback servers (the gateway, the project API): a
// handler takes a request object and a streaming response writer, so tests and in-process
// self-tests call it without a socket, and Server runs it on a TCP listener.
//
// Requests: the body streams through Body::Read; the path is the percent-decoded one; cancel
// fires when the client closes its connection while the handler runs. Responses: headers,
// then WriteHeader, then Write as the bytes come; without a Content-Length the answer is sent
// chunked; Abort ends the connection without completing the answer (a cut relay must arrive
// as an error, never as complete).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/headers.h"

namespace varnox::httpd {

// The body was read past the cap that a handler put on it.
extern const Error ErrBodyTooLarge;  // "http: request body too large"

class Body {
 public:
  virtual ~Body() = default;
  // Up to n bytes into buf; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t off_ = 0;
};

// A reader that fails with ErrBodyTooLarge once more than limit bytes were asked of inner.
class CappedBody : public Body {
 public:
  CappedBody(std::unique_ptr<Body> inner, int64_t limit) : inner_(std::move(inner)), left_(limit) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::unique_ptr<Body> inner_;
  int64_t left_;
};

// Fired once when the request's client goes away; callbacks run on the firing thread, and
// once Forget returns its callback is not running and never will. A callback must not call
// OnFire or Forget of its own Cancel.
class Cancel {
 public:
  bool Fired() const { return fired_.load(); }
  void Fire();
  // Runs fn at once when already fired. Returns an id for Forget.
  int OnFire(std::function<void()> fn);
  void Forget(int id);

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  int next_ = 0;
  std::vector<std::pair<int, std::function<void()>>> fns_;
};

struct Request {
  std::string method;
  std::string target;     // the request target as received
  std::string path;       // percent-decoded path
  std::string raw_query;  // the query as received, without "?"
  std::string host;       // the Host judged: an absolute-form target's host, else the Host header
  int version = 11;       // 10 or 11
  Headers headers;
  std::string remote;  // client address with its port
  std::unique_ptr<Body> body;
  bool chunked = false;
  int trailer_fields = 0;  // trailer fields received (known once the body was read to its end)
  std::shared_ptr<Cancel> cancel = std::make_shared<Cancel>();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // Sends the status line and the headers (once; later calls do nothing).
  virtual void WriteHeader(int status) = 0;
  // Body bytes (WriteHeader(200) first when not yet sent); false once the client is gone.
  virtual bool Write(std::string_view data) = 0;
  virtual bool Flush() = 0;
  // Ends the connection without completing the answer.
  virtual void Abort() = 0;
  virtual bool HeaderWritten() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;

// The error answer of the servers: the phrase and a line feed, text/plain; charset=utf-8.
void WriteError(ResponseWriter& w, int status, std::string_view phrase);

// A request for in-process callers: target parsed as a server parses it, body in memory.
Result<Request> MakeRequest(std::string_view method, std::string_view target, std::string_view host,
                            Headers headers = {}, std::string body = "");

// Fills path, raw_query and (for an absolute-form target) host from target.
Status ParseTarget(Request& r);

// A response writer that keeps everything, for in-process callers.
class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return pending_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  void Abort() override { aborted = true; }
  bool HeaderWritten() const override { return status != 0; }

  int status = 0;   // 0 until written
  Headers headers;  // as sent
  std::string body;
  int flushes = 0;
  bool aborted = false;
  // Called with each written piece (tests of streaming).
  std::function<void(std::string_view)> on_write;

 private:
  Headers pending_;
};

// A TCP server of one handler: a thread per connection, keep-alive and pipelining, headers
// up to 1 MiB, no time-outs. The handler runs on the connection's thread.
// Requests one event loop of a Server runs at once (a Server has a loop per core the
// process may use). More would not finish sooner: they would share the core with the others
// and cost their memory the whole time. A request past it waits, unread, for a free place,
// in the order the requests came.
inline constexpr size_t kRequestsPerLoop = 256;

class Server {
 public:
  ~Server();
  // Listens on host:port (host may be a name; port 0 picks a free one).
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr);
  // The bound address: "ip:port" ("[ip]:port" for IPv6), and its parts.
  std::string Addr() const;
  std::string IP() const;
  int Port() const;
  bool Loopback() const;
  // Accepts and serves until Close; returns the accept error that ended serving.
  Status Serve(Handler h);
  // Stops accepting and ends every open connection; returns when they are done.
  void Close();
  // Open client connections (tests of leaks).
  int OpenConnections() const;

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> st_;
};

}  // namespace varnox::httpd
