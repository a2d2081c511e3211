#include "proxy/http1.h"

#include <charconv>
#include <sstream>

#include "base/strfmt.h"
#include "base/strutil.h"

namespace varnox::proxy {

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Drops Content-Length lines from a header that also carries Transfer-Encoding.
std::string dropConflictingLength(std::string_view head, bool* conflict) {
  bool te = false, cl = false;
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(pos, e - pos);
    lines.push_back(line);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    if (ieq(name, "transfer-encoding")) te = true;
    if (ieq(name, "content-length")) cl = true;
  }
  if (!(te && cl)) return std::string(head);
  *conflict = true;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (i > 0 && colon != std::string_view::npos && ieq(line.substr(0, colon), "content-length")) continue;
    out.append(line);
    out += "\r\n";
  }
  return out;
}

Error beastError(const error_code& ec) {
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error("EOF");
  if (ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated) return Error("unexpected EOF");
  return Error(ec.message());
}

}  // namespace

template <bool isRequest>
Status ReadHeader(Conn& c, beast::flat_buffer& buf, http::parser<isRequest, http::buffer_body>& p, bool* conflict) {
  p.header_limit(kMaxHeaderBytes);
  p.body_limit(boost::none);
  // The whole header first, so a conflicting length can be taken out before parsing.
  size_t scanned = 0;
  for (;;) {
    std::string_view have(static_cast<const char*>(buf.data().data()), buf.size());
    // Empty lines before a request line are skipped (RFC 9112, 2.2).
    size_t lead = 0;
    while (have.substr(lead).starts_with("\r\n")) lead += 2;
    if (lead > 0) {
      buf.consume(lead);
      scanned = 0;
      continue;
    }
    size_t from = scanned >= 3 ? scanned - 3 : 0;
    size_t end = have.find("\r\n\r\n", from);
    if (end != std::string_view::npos) {
      std::string fixed = dropConflictingLength(have.substr(0, end + 2), conflict);
      fixed += "\r\n";
      std::string rest(have.substr(end + 4));
      buf.consume(buf.size());
      auto wb = buf.prepare(fixed.size() + rest.size());
      std::memcpy(wb.data(), fixed.data(), fixed.size());
      std::memcpy(static_cast<char*>(wb.data()) + fixed.size(), rest.data(), rest.size());
      buf.commit(fixed.size() + rest.size());
      break;
    }
    scanned = have.size();
    if (have.size() > kMaxHeaderBytes) return Fail("header too large");
    error_code ec;
    auto wb = buf.prepare(16 << 10);
    size_t n = c.read_some(wb, ec);
    if (ec) {
      if (have.empty() && (ec == asio::error::eof)) return Fail(Error("EOF"));
      return Fail(beastError(ec));
    }
    buf.commit(n);
  }
  error_code ec;
  http::read_header(c, buf, p, ec);
  if (ec) return Fail(beastError(ec));
  return Ok();
}

template <bool isRequest>
Result<size_t> ReadBodyPiece(Conn& c, beast::flat_buffer& buf, http::parser<isRequest, http::buffer_body>& p, char* out,
                             size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    if (p.is_done()) return size_t{0};
    p.get().body().data = out;
    p.get().body().size = n;
    error_code ec;
    http::read_some(c, buf, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return Fail(beastError(ec));
    size_t got = n - p.get().body().size;
    if (got > 0) return got;
  }
}

template Status ReadHeader<true>(Conn&, beast::flat_buffer&, http::parser<true, http::buffer_body>&, bool*);
template Status ReadHeader<false>(Conn&, beast::flat_buffer&, http::parser<false, http::buffer_body>&, bool*);
template Result<size_t> ReadBodyPiece<true>(Conn&, beast::flat_buffer&, http::parser<true, http::buffer_body>&, char*,
                                            size_t);
template Result<size_t> ReadBodyPiece<false>(Conn&, beast::flat_buffer&, http::parser<false, http::buffer_body>&, char*,
                                             size_t);

int64_t RequestLength(const httpd::Request& r) {
  if (r.chunked) return -1;
  std::string v = r.headers.Get("Content-Length");
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || n < 0) return 0;
  return n;
}

std::string RawPath(std::string_view target) {
  std::string_view t = target;
  if (!t.starts_with("/")) {
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return "/";
    t.remove_prefix(scheme + 3);
    size_t slash = t.find_first_of("/?#");
    if (slash == std::string_view::npos || t[slash] != '/') return "/";
    t.remove_prefix(slash);
  }
  size_t q = t.find_first_of("?#");
  return std::string(t.substr(0, q));
}

namespace {

using ReqParser = http::request_parser<http::buffer_body>;

// The agent's body, read through the connection's parser; sends "100 Continue" first when
// the client waits for it.
class RequestBody : public httpd::Body {
 public:
  RequestBody(Conn& c, beast::flat_buffer& buf, ReqParser& p, bool expectContinue)
      : c_(c), buf_(buf), p_(p), continue_(expectContinue) {}
  Result<size_t> Read(char* out, size_t n) override {
    if (continue_) {
      continue_ = false;
      if (!p_.is_done() && !c_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return Fail("write: broken pipe");
    }
    return ReadBodyPiece(c_, buf_, p_, out, n);
  }

 private:
  Conn& c_;
  beast::flat_buffer& buf_;
  ReqParser& p_;
  bool continue_;
};

class Hijacked : public HijackedConn {
 public:
  explicit Hijacked(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  ~Hijacked() override { Close(); }
  Status ReadFull(char* p, size_t n) override {
    while (n > 0) {
      error_code ec;
      size_t k = c_->read_some(asio::buffer(p, n), ec);
      if (ec) return Fail(beastError(ec));
      p += k;
      n -= k;
    }
    return Ok();
  }
  Status Write(std::string_view data) override {
    if (!c_->writeAll(data)) return Fail("write: broken pipe");
    return Ok();
  }
  void SetDeadline(std::chrono::steady_clock::time_point t) override { c_->setDeadline(t); }
  void Close() override { c_->close(); }

 private:
  std::unique_ptr<Conn> c_;
};

enum class Framing { kNone, kLength, kChunked, kUntilClose };

bool isFramingHeader(std::string_view name) {
  return ieq(name, "Content-Length") || ieq(name, "Transfer-Encoding") || ieq(name, "Connection") ||
         ieq(name, "Keep-Alive");
}

class ConnWriter : public ProxyResponseWriter {
 public:
  ConnWriter(std::unique_ptr<Conn>& c, beast::flat_buffer& buf, bool head, int version, bool keepAlive)
      : c_(c), buf_(buf), head_(head), version_(version), keepAlive_(keepAlive) {}

  httpd::Headers& header() override { return pending_; }
  bool HeaderWritten() const override { return status_ != 0; }

  void WriteHeader(int status) override {
    if (status_ != 0 || !c_) return;
    status_ = status;
    http::response_header<> h;
    h.version(11);
    h.result(static_cast<unsigned>(status));
    for (const auto& f : pending_.fields())
      if (!isFramingHeader(f.name)) h.insert(f.name, f.value);
    bool noBody = status / 100 == 1 || status == 204 || status == 304;
    std::string cl = pending_.Get("Content-Length");
    int64_t n = -1;
    if (!cl.empty()) {
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec != std::errc() || ptr != cl.data() + cl.size() || n < 0) n = -1;
    }
    if (noBody) {
      framing_ = Framing::kNone;
    } else if (n >= 0) {
      h.set(http::field::content_length, std::to_string(n));
      framing_ = head_ ? Framing::kNone : Framing::kLength;
      left_ = n;
    } else if (head_) {
      framing_ = Framing::kNone;
    } else if (version_ >= 11) {
      h.set(http::field::transfer_encoding, "chunked");
      framing_ = Framing::kChunked;
    } else {
      framing_ = Framing::kUntilClose;
      keepAlive_ = false;
    }
    if (!keepAlive_) {
      h.set(http::field::connection, "close");
    } else if (version_ < 11) {
      h.set(http::field::connection, "keep-alive");
    }
    // Held until the first body bytes or the end, so a short answer leaves in one write.
    std::ostringstream os;
    os << h;
    out_ = os.str();
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_ || !c_) return false;
    if (data.empty()) return true;
    switch (framing_) {
      case Framing::kNone:
        return true;
      case Framing::kLength: {
        if (static_cast<int64_t>(data.size()) > left_) {
          data = data.substr(0, static_cast<size_t>(left_));
          overrun_ = true;
        }
        left_ -= static_cast<int64_t>(data.size());
        out_.append(data);
        send();
        return !broken_ && !overrun_;
      }
      case Framing::kChunked: {
        out_ += Sprintf("%x\r\n", data.size());
        out_.append(data);
        out_ += "\r\n";
        send();
        return !broken_;
      }
      case Framing::kUntilClose:
        out_.append(data);
        send();
        return !broken_;
    }
    return false;
  }

  bool Flush() override {
    if (c_ && !broken_) send();
    return !broken_ && c_ != nullptr;
  }

  void Abort() override {
    aborted_ = true;
    if (c_) c_->shutdown();
  }

  Result<std::unique_ptr<HijackedConn>> Hijack() override {
    if (status_ != 0) return Fail("http: response already written");
    if (!c_) return Fail("http: connection already taken over");
    std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    c_->prefix = rest + c_->prefix;
    hijacked_ = true;
    return std::unique_ptr<HijackedConn>(std::make_unique<Hijacked>(std::move(c_)));
  }

  // Completes the answer after the handler; false when the connection must end.
  bool finish() {
    if (!c_) return false;
    if (status_ == 0) {
      if (!pending_.Has("Content-Length")) pending_.Set("Content-Length", "0");
      WriteHeader(200);
    }
    if (aborted_ || broken_ || overrun_) return false;
    if (framing_ == Framing::kLength && left_ > 0) {
      send();
      return false;
    }
    if (framing_ == Framing::kChunked) out_ += "0\r\n\r\n";
    send();
    if (broken_ || framing_ == Framing::kUntilClose) return false;
    return keepAlive_;
  }

  // For a handler that takes the connection over itself (CONNECT).
  std::unique_ptr<Conn> takeConn() {
    hijacked_ = true;
    std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    c_->prefix = rest + c_->prefix;
    return std::move(c_);
  }
  bool hijacked() const { return hijacked_; }

 private:
  std::unique_ptr<Conn>& c_;
  beast::flat_buffer& buf_;
  bool head_;
  int version_;
  bool keepAlive_;
  httpd::Headers pending_;
  int status_ = 0;
  Framing framing_ = Framing::kNone;
  int64_t left_ = 0;
  bool broken_ = false, overrun_ = false, aborted_ = false, hijacked_ = false;
  std::string out_;  // bytes not yet written

  void send() {
    if (out_.empty() || broken_) return;
    if (!c_->writeAll(out_)) broken_ = true;
    out_.clear();
  }
};

void writeBadRequest(Conn& c) {
  c.writeAll(
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad "
      "Request");
}

}  // namespace

void ServeConn(std::unique_ptr<Conn> c, const ProxyHandler& h, std::chrono::nanoseconds headerTimeout,
               const std::string& remote) {
  beast::flat_buffer buf;
  for (;;) {
    ReqParser p;
    bool conflict = false;
    if (headerTimeout.count() > 0) c->setDeadline(std::chrono::steady_clock::now() + headerTimeout);
    auto st = ReadHeader(*c, buf, p, &conflict);
    c->clearDeadline();
    if (!st) {
      // Only a peer that sent part of a request hears why; one that went away hears nothing.
      if (buf.size() > 0) writeBadRequest(*c);
      c->close();
      return;
    }
    auto& m = p.get();
    httpd::Request r;
    r.method = std::string(m.method_string());
    r.target = std::string(m.target());
    r.version = static_cast<int>(m.version());
    for (const auto& f : m)
      r.headers.Add(httpd::CanonicalHeaderKey(std::string(f.name_string())), std::string(f.value()));
    r.host = r.headers.Get("Host");
    r.remote = remote;
    r.chunked = p.chunked();
    // A transfer coding that does not end in chunked leaves the body's end unknown: refused,
    // or what follows would be read as another request.
    if (!r.chunked && r.headers.Has("Transfer-Encoding")) {
      writeBadRequest(*c);
      c->close();
      return;
    }
    if (r.method != "CONNECT") {
      if (!httpd::ParseTarget(r)) {
        writeBadRequest(*c);
        c->close();
        return;
      }
    }
    bool expect = ieq(r.headers.Get("Expect"), "100-continue");
    r.headers.Del("Expect");
    r.body = std::make_unique<RequestBody>(*c, buf, p, expect && r.version >= 11);
    bool keepAlive = p.keep_alive() && !conflict;
    ConnWriter w(c, buf, r.method == "HEAD", r.version, keepAlive);
    h(w, r);
    if (w.hijacked()) return;
    bool again = w.finish();
    if (again && !p.is_done()) {
      // The handler left part of the body unread: read it off, up to a point.
      char scratch[16 << 10];
      size_t drained = 0;
      while (!p.is_done() && drained < (256u << 10)) {
        auto n = ReadBodyPiece(*c, buf, p, scratch, sizeof scratch);
        if (!n || *n == 0) break;
        drained += *n;
      }
      again = p.is_done();
    }
    if (!again) {
      c->close();
      return;
    }
  }
}

// ServeConn's writer is also what the CONNECT handler takes the socket from.
std::unique_ptr<Conn> TakeConn(ProxyResponseWriter& w) {
  auto* cw = dynamic_cast<ConnWriter*>(&w);
  if (cw == nullptr || cw->HeaderWritten()) return nullptr;
  return cw->takeConn();
}

}  // namespace varnox::proxy
