#include "proxy/roads.h"

#include <array>

#include <boost/url/parse.hpp>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/families.h"
#include "proxy/http1.h"
#include "proxy/upstream.h"

namespace varnox::proxy {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// name[:port] or [v6][:port]; port "" when none given.
std::pair<std::string, std::string> splitHostHeader(std::string_view v) {
  if (v.starts_with("[")) {
    size_t e = v.find(']');
    if (e == std::string_view::npos) return {std::string(v), ""};
    std::string host(v.substr(1, e - 1));
    std::string_view rest = v.substr(e + 1);
    if (rest.starts_with(":")) return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  size_t c = v.rfind(':');
  if (c != std::string_view::npos && v.find(':') == c)
    return {std::string(v.substr(0, c)), std::string(v.substr(c + 1))};
  return {std::string(v), ""};
}

std::string targetOf(const httpd::Request& r) {
  std::string t = RawPath(r.target);
  if (t.empty()) t = "/";
  if (!r.raw_query.empty()) t += "?" + r.raw_query;
  return t;
}

}  // namespace

bool isHopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kSet = {"connection",
                                                           "keep-alive",
                                                           "proxy-authenticate",
                                                           "proxy-authorization",
                                                           "proxy-connection",
                                                           "te",
                                                           "trailer",
                                                           "transfer-encoding",
                                                           "upgrade"};
  std::string l = lower(name);
  for (auto n : kSet)
    if (l == n) return true;
  return false;
}

void stripHopByHop(httpd::Headers& h) {
  auto& f = h.fields();
  std::erase_if(f, [](const httpd::Headers::Field& x) { return isHopByHop(x.name); });
}

void copyHeaders(httpd::Headers& dst, const httpd::Headers& src) {
  for (const auto& f : src.fields()) dst.Add(httpd::CanonicalHeaderKey(f.name), f.value);
}

Relayed copyStream(httpd::ResponseWriter& w, httpd::Body& src) {
  Relayed out;
  std::string buf(kRelayChunk, '\0');
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return out;
    if (*n == 0) {
      out.complete = true;
      return out;
    }
    if (!w.Write(std::string_view(buf.data(), *n))) return out;
    out.bytes += static_cast<int64_t>(*n);
    w.Flush();
  }
}

void writeReplyHeader(httpd::ResponseWriter& w, const UpstreamReply& rep) {
  copyHeaders(w.header(), rep.headers);
  stripHopByHop(w.header());
  // The answer's framing is ours: the declared length as the parser read it, else chunked.
  w.header().Del("Content-Length");
  if (rep.content_length >= 0) w.header().Set("Content-Length", std::to_string(rep.content_length));
  w.WriteHeader(rep.status);
}

bool isLocalCredential(std::string_view value, std::string_view token) {
  std::string_view v = TrimSpace(value);
  if (v.size() >= 7 && lower(v.substr(0, 7)) == "bearer ") v = TrimSpace(v.substr(7));
  if (!token.empty() && v == token) return true;
  return v.starts_with("vxs.");
}

Result<UpstreamReply> Server::gatewayRequest(std::chrono::steady_clock::time_point deadline, const httpd::Request& r,
                                             std::string_view host, httpd::Body* body, int64_t length) {
  auto u = boost::urls::parse_uri_reference(cfg_.GatewayURL);
  if (!u) return Fail(Errorf("proxy: 网关地址非法: %w", Error(u.error().message())));
  OutRequest out;
  out.method = r.method;
  out.scheme = lower(u->scheme());
  if (out.scheme != "http" && out.scheme != "https")
    return Fail(Errorf("proxy: 网关不可达: %w", Error(Sprintf("unsupported protocol scheme %q", out.scheme))));
  out.host = std::string(u->encoded_host());
  if (out.host.size() >= 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  out.port = std::string(u->port());
  out.hostHeader = std::string(u->encoded_host_and_port());
  if (out.host.empty()) return Fail(Errorf("proxy: 构造网关请求失败: %w", Error("http: no Host in request URL")));
  out.target = targetOf(r);
  out.headers = r.headers;
  for (auto name :
       {"X-Api-Key", "Api-Key", "Proxy-Authorization", "Proxy-Connection", "Keep-Alive", "Te", "Trailer", "Upgrade"})
    out.headers.Del(name);
  out.headers.Set("Authorization", "Bearer " + cfg_.Token);
  out.headers.Set(gateway::kOriginHostHeader, host);
  if (!out.headers.Has("Content-Type")) out.headers.Set("Content-Type", "application/json");
  out.body = body;
  out.length = body == nullptr ? 0 : length;
  out.deadline = deadline;
  auto rep = client_->roundTrip(out);
  if (!rep) return Fail(Errorf("proxy: 网关不可达: %w", rep.error()));
  return rep;
}

void Server::vendorRequest(ProxyResponseWriter& w, httpd::Request& r, const std::string& host) {
  auto start = std::chrono::steady_clock::now();
  // The target is the intercepted host: a Host naming another would carry the request past
  // the interception set (and DenyTunnel). Its port may stay.
  auto [hname, hport] = splitHostHeader(r.host);
  if (!hname.empty() && lower(hname) != lower(host)) {
    audit("mitm-error", {{"host", host}, {"stage", "vendor-request"}});
    httpd::WriteError(w, 400, "bad request");
    return;
  }
  OutRequest out;
  out.method = r.method;
  out.scheme = "https";
  out.host = host;
  out.port = hport;
  out.hostHeader = hport.empty() ? host : JoinHostPort(host, hport);
  if (host.find(':') != std::string::npos && hport.empty()) out.hostHeader = "[" + host + "]";
  if (!cfg_.VendorBase.empty()) {
    auto vb = boost::urls::parse_uri(cfg_.VendorBase);
    if (!vb) {
      audit("mitm-error", {{"host", host}, {"stage", "vendor-base"}});
      httpd::WriteError(w, 502, "vendor base invalid");
      return;
    }
    out.scheme = lower(vb->scheme());
    out.host = std::string(vb->encoded_host());
    if (out.host.size() >= 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
    out.port = std::string(vb->port());
    out.hostHeader = std::string(vb->encoded_host_and_port());
  }
  if (out.host.empty() || (out.scheme != "https" && out.scheme != "http")) {
    audit("mitm-error", {{"host", host}, {"stage", "vendor-request"}});
    httpd::WriteError(w, 400, "bad request");
    return;
  }
  out.target = targetOf(r);
  out.headers = r.headers;
  stripHopByHop(out.headers);
  out.headers.Del("Proxy-Authorization");
  // The proxy's own token and project-scoped tokens stay on this machine.
  for (auto name : {"Authorization", "X-Api-Key", "Api-Key"}) {
    auto& f = out.headers.fields();
    std::erase_if(
        f, [&](const httpd::Headers::Field& x) { return x.name == name && isLocalCredential(x.value, cfg_.Token); });
  }
  int64_t length = RequestLength(r);
  out.body = r.body.get();
  out.length = length;
  auto rep = client_->roundTrip(out);
  if (!rep) {
    audit("mitm-error", {{"host", host}, {"path", auditPath(r.path)}, {"stage", "vendor"}});
    httpd::WriteError(w, 502, "vendor unavailable");
    return;
  }
  writeReplyHeader(w, *rep);
  audit("mitm-vendor", {{"host", host},
                        {"path", auditPath(r.path)},
                        {"method", r.method},
                        {"status", rep->status},
                        {"req_bytes", length},
                        {"ms", msSince(start)}});
  if (!copyStream(w, *rep->body).complete) w.Abort();
}

}  // namespace varnox::proxy
