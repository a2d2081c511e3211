#include "gateway/testing/fake_vendor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/json.h"
#include "base/strutil.h"
#include "platform/process.h"

namespace varnox::gateway::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fake vendor: %s\n", what.c_str());
  std::abort();
}

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::Run({.argv = argv, .timeout = std::chrono::seconds(30)});
  if (!r || r->exit_code != 0) die("openssl " + args[0] + " failed: " + (r ? r->err : r.error().message()));
}

}  // namespace

TestPKI::TestPKI(std::string dir) : dir_(std::move(dir)), ca_pem_(dir_ + "/ca.pem"), ca_key_(dir_ + "/ca.key") {
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key_,
           "-out", ca_pem_, "-days", "2", "-subj", "/CN=varnox test CA", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
}

TestPKI::Leaf TestPKI::MakeLeaf(const std::string& label, const std::vector<std::string>& dns_names, bool self_signed,
                                const std::vector<std::string>& ip_addrs) {
  Leaf leaf{dir_ + "/" + label + ".pem", dir_ + "/" + label + ".key"};
  std::string san = "subjectAltName=";
  std::vector<std::string> entries;
  for (const auto& n : dns_names) entries.push_back("DNS:" + n);
  for (const auto& a : ip_addrs) entries.push_back("IP:" + a);
  for (size_t i = 0; i < entries.size(); ++i) san += (i ? "," : "") + entries[i];
  std::string ext = dir_ + "/" + label + ".ext";
  std::ofstream(ext) << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  std::string csr = dir_ + "/" + label + ".csr";
  openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", leaf.key,
           "-out", csr, "-subj", "/CN=" + (dns_names.empty() ? label : dns_names[0])});
  if (self_signed)
    openssl({"x509", "-req", "-in", csr, "-key", leaf.key, "-out", leaf.cert, "-days", "2", "-extfile", ext});
  else
    openssl({"x509", "-req", "-in", csr, "-CA", ca_pem_, "-CAkey", ca_key_, "-CAcreateserial", "-out", leaf.cert,
             "-days", "2", "-extfile", ext});
  return leaf;
}

std::string Logged::Header(const std::string& name) const {
  std::string want = LowerASCII(name);
  for (const auto& [k, v] : headers)
    if (LowerASCII(k) == want) return v;
  return {};
}

struct FakeVendor::Impl {
  asio::ssl::context ctx{asio::ssl::context::tls_server};
  int listen_fd = -1;
};

FakeVendor::FakeVendor(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  SSL_CTX* c = impl_->ctx.native_handle();
  if (opts_.tls11_only) {
    SSL_CTX_set_security_level(c, 0);
    SSL_CTX_set_cipher_list(c, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(c, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_1_VERSION);
  }
  if (SSL_CTX_use_certificate_chain_file(c, opts_.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, opts_.key.c_str(), SSL_FILETYPE_PEM) != 1)
    die("cannot load " + opts_.cert);

  int family = opts_.ipv6 ? AF_INET6 : AF_INET;
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (opts_.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) die("bind/listen");
  socklen_t got = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
  port_ = ntohs(opts_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->listen_fd = fd;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeVendor::~FakeVendor() { Stop(); }

std::string FakeVendor::BaseURL() const { return "https://localhost:" + std::to_string(port_); }

void FakeVendor::Respond(std::function<std::optional<Reply>(const Logged&)> fn) {
  std::lock_guard lock(mu_);
  respond_ = std::move(fn);
}

void FakeVendor::Route(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(reply);
}

void FakeVendor::Fallback(Reply reply) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(reply);
}

std::vector<Logged> FakeVendor::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

Reply FakeVendor::replyFor(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = routes_.find(path);
  return it == routes_.end() ? fallback_ : it->second;
}

void FakeVendor::Stop() {
  if (stop_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  impl_->listen_fd = -1;
}

void FakeVendor::acceptLoop() {
  while (!stop_) {
    pollfd p{impl_->listen_fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(impl_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeVendor::serve(int fd) {
  asio::io_context ioc;
  boost::system::error_code ec;
  beast::ssl_stream<asio::ip::tcp::socket> stream(ioc, impl_->ctx);
  auto& sock = stream.next_layer();
  sock.assign(opts_.ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  auto forget = [&] {
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
  };
  if (ec) {
    forget();
    close(fd);
    return;
  }
  stream.handshake(asio::ssl::stream_base::server, ec);
  beast::flat_buffer buf;
  while (!ec && !stop_) {
    http::request<http::string_body> req;
    http::read(stream, buf, req, ec);
    if (ec) break;
    Logged entry{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) entry.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    if (opts_.log) {
      std::lock_guard lock(mu_);
      log_.push_back(entry);
    }
    std::string path = entry.target.substr(0, entry.target.find('?'));
    std::function<std::optional<Reply>(const Logged&)> respond;
    {
      std::lock_guard lock(mu_);
      respond = respond_;
    }
    std::optional<Reply> chosen = respond ? respond(entry) : std::nullopt;
    Reply r = chosen ? std::move(*chosen) : replyFor(path);
    if (r.hang || r.delay.count() > 0) {
      std::unique_lock lock(mu_);
      if (r.hang)
        stopped_cv_.wait(lock, [&] { return stop_.load(); });
      else
        stopped_cv_.wait_for(lock, r.delay, [&] { return stop_.load(); });
      if (r.hang) break;
    }
    if (!r.chunks.empty()) {
      std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
      bool typed = false;
      for (const auto& [k, v] : r.headers) {
        head += k + ": " + v + "\r\n";
        if (LowerASCII(k) == "content-type") typed = true;
      }
      if (!typed) head += "Content-Type: application/json\r\n";
      head += "Transfer-Encoding: chunked\r\n\r\n";
      asio::write(stream, asio::buffer(head), ec);
      for (size_t i = 0; i < r.chunks.size() && !ec; ++i) {
        if (r.gate) r.gate(i);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", r.chunks[i].size());
        asio::write(stream, asio::buffer(std::string(size) + r.chunks[i] + "\r\n"), ec);
      }
      if (r.cut || ec) break;
      asio::write(stream, asio::buffer(std::string("0\r\n\r\n")), ec);
      if (!req.keep_alive()) break;
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    bool typed = false;
    for (const auto& [k, v] : r.headers) {
      res.insert(k, v);
      if (LowerASCII(k) == "content-type") typed = true;
    }
    if (!typed) res.set(http::field::content_type, "application/json");
    res.body() = r.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(stream, res, ec);
    if (!req.keep_alive() || r.drop_after) break;
  }
  forget();
  sock.close(ec);
}

namespace {

std::string sseEvent(const std::string& name, const Json& data) {
  return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data.dump() + "\n\n";
}

// The request's text split in two deltas (a client that joins them gets it whole).
std::pair<std::string, std::string> halves(const std::string& text) {
  size_t cut = text.size() / 2;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
  return {text.substr(0, cut), text.substr(cut)};
}

Reply anthropicReply(const std::string& model, bool stream, const std::string& text) {
  Reply r;
  Json usage = {{"input_tokens", 25}, {"output_tokens", 130}};
  if (!stream) {
    r.body = Json{
        {"id", "msg_fake"},
        {"type", "message"},
        {"role", "assistant"},
        {"model", model},
        {"content", Json::array({{{"type", "text"}, {"text", text}}})},
        {"stop_reason", "end_turn"},
        {"stop_sequence", nullptr},
        {"usage",
         usage}}.dump();
    return r;
  }
  r.headers = {{"Content-Type", "text/event-stream"}};
  auto [a, b] = halves(text);
  Json start = {{"id", "msg_fake"},         {"type", "message"},
                {"role", "assistant"},      {"model", model},
                {"content", Json::array()}, {"stop_reason", nullptr},
                {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 25}, {"output_tokens", 1}}}};
  r.chunks = {
      sseEvent("message_start", {{"type", "message_start"}, {"message", start}}),
      sseEvent("content_block_start",
               {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
      sseEvent("content_block_delta",
               {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", a}}}}),
      sseEvent("content_block_delta",
               {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", b}}}}),
      sseEvent("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
      sseEvent("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 130}}}}),
      sseEvent("message_stop", {{"type", "message_stop"}})};
  return r;
}

Reply chatReply(const std::string& model, bool stream, const std::string& text) {
  Reply r;
  Json usage = {{"prompt_tokens", 25}, {"completion_tokens", 130}, {"total_tokens", 155}};
  if (!stream) {
    r.body = Json{
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"created", 1},
        {"model", model},
        {"choices",
         Json::array(
             {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}, {"finish_reason", "stop"}}})},
        {"usage",
         usage}}.dump();
    return r;
  }
  r.headers = {{"Content-Type", "text/event-stream"}};
  auto chunk = [&](Json delta, Json finish) {
    return sseEvent("", {{"id", "chatcmpl-fake"},
                         {"object", "chat.completion.chunk"},
                         {"created", 1},
                         {"model", model},
                         {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
  };
  auto [a, b] = halves(text);
  r.chunks = {chunk({{"role", "assistant"}, {"content", a}}, nullptr), chunk({{"content", b}}, nullptr),
              chunk(Json::object(), "stop"),
              sseEvent("", {{"id", "chatcmpl-fake"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1},
                            {"model", model},
                            {"choices", Json::array()},
                            {"usage", usage}}),
              "data: [DONE]\n\n"};
  return r;
}

Reply responsesReply(const std::string& model, bool stream, const std::string& text) {
  Json message = {
      {"id", "msg_fake"},
      {"type", "message"},
      {"status", "completed"},
      {"role", "assistant"},
      {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
  Json usage = {{"input_tokens", 25},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 130},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 155}};
  auto response = [&](const std::string& status, Json output, bool withUsage) {
    Json j = {{"id", "resp_fake"}, {"object", "response"}, {"created_at", 1},
              {"status", status},  {"model", model},       {"output", std::move(output)}};
    if (withUsage) j["usage"] = usage;
    return j;
  };
  Reply r;
  if (!stream) {
    r.body = response("completed", Json::array({message}), true).dump();
    return r;
  }
  r.headers = {{"Content-Type", "text/event-stream"}};
  Json added = message;
  added["status"] = "in_progress";
  added["content"] = Json::array();
  auto [a, b] = halves(text);
  int seq = 0;
  auto event = [&](const std::string& type, Json fields) {
    fields["type"] = type;
    fields["sequence_number"] = seq++;
    return sseEvent(type, fields);
  };
  auto delta = [&](const std::string& d) {
    return event("response.output_text.delta",
                 {{"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}, {"delta", d}});
  };
  r.chunks = {event("response.created", {{"response", response("in_progress", Json::array(), false)}}),
              event("response.output_item.added", {{"output_index", 0}, {"item", added}}),
              event("response.content_part.added",
                    {{"item_id", "msg_fake"},
                     {"output_index", 0},
                     {"content_index", 0},
                     {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}}}}),
              delta(a),
              delta(b),
              event("response.output_text.done",
                    {{"item_id", "msg_fake"}, {"output_index", 0}, {"content_index", 0}, {"text", text}}),
              event("response.output_item.done", {{"output_index", 0}, {"item", message}}),
              event("response.completed", {{"response", response("completed", Json::array({message}), true)}})};
  return r;
}

}  // namespace

std::optional<Reply> ModelReply(const Logged& req, const std::string& text) {
  auto body = ParseJson(req.body);
  if (!body || !body->is_object()) return std::nullopt;
  auto m = body->find("model");
  const std::string model = m != body->end() && m->is_string() ? m->get<std::string>() : "fake-model";
  auto st = body->find("stream");
  const bool stream = st != body->end() && st->is_boolean() && st->get<bool>();
  const std::string path = req.target.substr(0, req.target.find('?'));
  if (path.ends_with("/messages")) return anthropicReply(model, stream, text);
  if (path.ends_with("/chat/completions")) return chatReply(model, stream, text);
  if (path.ends_with("/responses")) return responsesReply(model, stream, text);
  return std::nullopt;
}

}  // namespace varnox::gateway::testing
