// The model request road: every request the front door let through that is not /healthz or
// a project path.
#include <chrono>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/decode.h"
#include "gateway/families.h"
#include "gateway/internal.h"
#include "gateway/mask_rules.h"
#include "gateway/server.h"

namespace varnox::gateway {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t msSince(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

}  // namespace

std::string maskText(std::string_view s) { return MaskValueOnly(s); }
Status loadMasks() { return LoadUserMasks(); }

std::string auditPathText(std::string_view path) {
  std::string p = maskText(path);
  if (p.size() > 200) p.resize(200);
  return p;
}

void Server::handleUp(httpd::Request& r, httpd::ResponseWriter& w) {
  (void)loadMasks();
  auto t0 = SteadyClock::now();
  const std::string apath = auditPathText(r.path);

  // Body intake: at most MaxBody + 1 bytes.
  std::string body;
  {
    const size_t want = static_cast<size_t>(cfg_.MaxBody) + 1;
    char buf[32768];
    while (body.size() < want) {
      auto n = r.body->Read(buf, std::min(sizeof buf, want - body.size()));
      if (!n) {
        if (Is(n.error(), httpd::ErrBodyTooLarge)) {
          audit("oversize", Json{{"path", apath}, {"limit", cfg_.MaxBody}});
          httpd::WriteError(w, 413, "payload too large");
        } else {
          audit("body-read-error", Json{{"path", apath}});
          httpd::WriteError(w, 400, "cannot read request body");
        }
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    if (body.size() > static_cast<size_t>(cfg_.MaxBody)) {
      audit("oversize", Json{{"path", apath}, {"size", body.size()}});
      httpd::WriteError(w, 413, "payload too large");
      return;
    }
  }

  // Trailers: a chunked request that names trailers or sent trailer fields.
  {
    int names = static_cast<int>(httpd::HeaderTokens(r.headers, "Trailer").size());
    int fields = r.chunked ? std::max(names, r.trailer_fields) : names;
    if (fields > 0) {
      audit("denied-trailer", Json{{"path", apath}, {"fields", fields}});
      httpd::WriteError(w, 400, "request trailers are not allowed");
      return;
    }
  }

  // Content encoding.
  std::string enc = LowerASCII(TrimSpace(r.headers.Get("Content-Encoding")));
  if (!enc.empty() && enc != "identity") {
    auto d = decodeBody(enc, body, cfg_.MaxBody);
    if (!d) {
      audit("denied-encoding", Json{{"path", apath}, {"encoding", enc}});
      httpd::WriteError(w, 415, "unsupported content-encoding");
      return;
    }
    body = std::move(*d);
  }

  std::string base;
  std::string family = "default";
  if (!isModelPath(r.path)) base = std::string(TrimSpace(cfg_.Upstream));

  if (base.empty()) {
    audit("local-echo", Json{{"path", apath}, {"bytes", body.size()}, {"method", r.method}, {"ms", msSince(t0)}});
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    w.Write(body);
    return;
  }
  audit("upstream-error", Json{{"path", apath}, {"reason", "all-candidates-failed"}});
  httpd::WriteError(w, 502, "upstream unavailable");
}

}  // namespace varnox::gateway
