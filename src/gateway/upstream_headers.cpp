#include "gateway/upstream_headers.h"

#include <boost/url/parse.hpp>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/hexdigit.h"
#include "gateway/internal.h"
#include "gateway/mask_request.h"
#include "gateway/mask_rules.h"
#include "gateway/server.h"
#include "gateway/token.h"

namespace varnox::gateway {

namespace {

constexpr const char* kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
    "Trailer",    "Transfer-Encoding", "Upgrade"};

bool pathChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// The words of a text that could be a credential: runs of token characters.
bool carriesGatewayCredential(std::string_view value, const std::string& token) {
  if (!token.empty() && value.find(token) != std::string_view::npos) return true;
  size_t i = 0;
  while (i < value.size()) {
    auto ok = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
             c == '-';
    };
    while (i < value.size() && !ok(value[i])) ++i;
    size_t j = i;
    while (j < value.size() && ok(value[j])) ++j;
    std::string_view word = value.substr(i, j - i);
    if (word.starts_with(kScopedPrefix) && ParseScopedToken(token, word)) return true;
    i = j;
  }
  return false;
}

std::string pctDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = i + 2 < s.size() ? internal::hexVal(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? internal::hexVal(s[i + 2]) : -1;
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The raw query without the parameters whose name or value holds a gateway credential.
std::string dropCredentialParams(std::string_view raw, const std::string& token) {
  std::string out;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view param = raw.substr(start, amp - start);
    if (!param.empty() && !carriesGatewayCredential(pctDecode(param), token)) {
      if (!out.empty()) out += '&';
      out.append(param);
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace

bool isVersionSegment(std::string_view seg) {
  if (seg.size() < 2 || seg[0] != 'v') return false;
  for (char c : seg.substr(1))
    if (!((c >= '0' && c <= '9') || c == 'a' || c == 'b' || c == 'e' || c == 't')) return false;
  return true;
}

std::string joinUpstreamPath(std::string_view base, std::string_view request) {
  std::string b(TrimSpace(base));
  if (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) return std::string(request);
  std::string r(request);
  std::string_view last = std::string_view(b).substr(b.rfind('/') == std::string::npos ? 0 : b.rfind('/') + 1);
  if (isVersionSegment(last)) {
    size_t second = r.size() > 1 && r[0] == '/' ? r.find('/', 1) : std::string::npos;
    if (second != std::string::npos && isVersionSegment(std::string_view(r).substr(1, second - 1))) {
      r.erase(0, second);
    } else {
      std::string_view whole = r;
      if (whole.starts_with("/")) whole.remove_prefix(1);
      if (isVersionSegment(whole)) r.clear();
    }
  }
  if (r.empty() || r[0] != '/') r.insert(r.begin(), '/');
  return b + r;
}

void stripHopByHop(httpd::Headers& h) {
  for (const auto& name : httpd::HeaderTokens(h, "Connection")) h.Del(name);
  for (const char* name : kHopByHop) h.Del(name);
}

void injectUpstreamKey(UpstreamRequest& r, std::string_view key) {
  if (!key.empty()) {
    r.headers.Set("X-Api-Key", key);
    r.headers.Set("Anthropic-Version", kAnthropicVersion);
    r.headers.Set("Authorization", "Bearer " + std::string(key));
    r.headers.Set("Api-Key", key);
  } else {
    r.headers.Del("Authorization");
    r.headers.Del("X-Api-Key");
    r.headers.Del("Api-Key");
  }
}

bool safeRedirectLocation(std::string_view value, std::string_view upstreamHost) {
  if (value.starts_with("/") && !value.starts_with("//")) return true;
  auto u = boost::urls::parse_uri_reference(value);
  if (!u || !u->has_authority()) return false;
  std::string host = u->host();
  if (host.empty()) return false;
  return LowerASCII(host) == LowerASCII(upstreamHost);
}

void filterResponseHeaders(httpd::Headers& client, const httpd::Headers& answer, std::string_view upstreamHost,
                           int status) {
  std::vector<std::string> named;  // the fields the answer's Connection names
  for (const auto& n : httpd::HeaderTokens(answer, "Connection")) named.push_back(httpd::CanonicalHeaderKey(n));
  for (const auto& f : answer.fields()) {
    if (std::find(named.begin(), named.end(), f.name) != named.end() ||
        std::find(std::begin(kHopByHop), std::end(kHopByHop), f.name) != std::end(kHopByHop))
      continue;
    if (f.name == "Location" && status >= 300 && status <= 399 && !safeRedirectLocation(f.value, upstreamHost))
      continue;
    client.Add(f.name, f.value);
  }
}

std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (pathChar(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

UpstreamRequest Server::buildUpstreamRequest(const httpd::Request& client, const boost::urls::url_view& u,
                                             std::string body, const std::string& ctOverride) const {
  UpstreamRequest r;
  r.method = client.method;
  r.cancel = client.cancel;
  r.scheme = LowerASCII(u.scheme());
  r.host = u.host();  // brackets of an IPv6 address removed
  r.port = u.has_port() ? u.port_number() : 0;
  r.host_header = u.encoded_host_and_port();
  std::string path = joinUpstreamPath(std::string(u.path()), client.path);
  std::string query = client.raw_query;
  r.body = std::move(body);
  r.headers = client.headers;
  r.headers.Del("Host");
  stripHopByHop(r.headers);
  for (const char* n : {"Content-Length", "Content-Encoding", "Accept-Encoding"}) r.headers.Del(n);
  if (!ctOverride.empty()) r.headers.Set("Content-Type", ctOverride);
  // The gateway's own credentials never leave the machine, whatever header or parameter holds them.
  std::erase_if(r.headers.fields(),
                [&](const httpd::Headers::Field& f) { return carriesGatewayCredential(f.value, token_); });
  query = dropCredentialParams(query, token_);
  if (!cfg_.DisableMask) {
    std::string apath = auditPathText(client.path);
    std::vector<httpd::Headers::Field> kept;
    for (auto& f : r.headers.fields()) {
      if (MaskValueOnly(f.name) != f.name) {
        audit("masked-header-name", Json{{"path", apath}});
        continue;
      }
      kept.push_back({f.name, maskHeaderValue(f.value)});
    }
    r.headers.fields() = std::move(kept);
    path = MaskValueOnly(path);
    query = maskRawQuery(query);
  }
  r.target = escapePath(path);
  if (!query.empty()) r.target += "?" + query;
  return r;
}

}  // namespace varnox::gateway
