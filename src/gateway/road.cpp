// The model request road: every request the front door let through that is not /healthz or
// a project path.
#include <sys/stat.h>
#include <chrono>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/config_files.h"
#include "gateway/decode.h"
#include "gateway/families.h"
#include "gateway/guard.h"
#include "gateway/internal.h"
#include "gateway/mask_request.h"
#include "gateway/mask_rules.h"
#include "gateway/providers.h"
#include "gateway/server.h"
#include "gateway/sniff.h"
#include "gateway/upstream_headers.h"
#include "gateway/upstreams.h"

namespace varnox::gateway {

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t msSince(SteadyClock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
}

// The base URL of a family's model paths: "default" falls back to the anthropic URL.
std::string routeURL(const Upstreams& u, const std::string& family) {
  if (family == "openai") return u.openai;
  if (family == "anthropic") return u.anthropic;
  return u.default_url.empty() ? u.anthropic : u.default_url;
}

// Same scheme, host and port (the scheme's port when none is given).
bool sameOrigin(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_uri(TrimSpace(a));
  auto ub = boost::urls::parse_uri(TrimSpace(b));
  if (!ua || !ub) return false;
  auto port = [](const boost::urls::url_view& u) {
    if (u.has_port()) return static_cast<int>(u.port_number());
    return EqualFoldASCII(u.scheme(), "https") ? 443 : EqualFoldASCII(u.scheme(), "http") ? 80 : 0;
  };
  return EqualFoldASCII(ua->scheme(), ub->scheme()) && EqualFoldASCII(ua->host(), ub->host()) && port(*ua) == port(*ub);
}

std::vector<std::string> maskFiles() { return {transformerPath(), maskPatternsPath()}; }
std::vector<std::string> guardFiles() { return {gatewayFile("guard.json")}; }
std::vector<std::string> upstreamFiles() { return {upstreamsPath()}; }

// The user's mask state and guard settings, reloaded when their files changed.
void reloadRequestSettings(uint64_t notices) {
  static FileSnapshot masks(maskFiles), guard(guardFiles);
  if (masks.Stale(notices)) (void)LoadUserMasks();
  if (guard.Stale(notices)) (void)LoadGuard();
}

// upstreams.json as read for this request (shared, never changed once loaded).
std::shared_ptr<const Upstreams> requestUpstreams(uint64_t notices) {
  static FileSnapshot file(upstreamFiles);
  static std::mutex mu;
  static std::shared_ptr<const Upstreams> cached;
  if (!file.Stale(notices)) {
    std::lock_guard lk(mu);
    if (cached) return cached;
  }
  // Changed, or the first load (another request's, seen as stale) is not in yet: load it here
  // rather than route by nothing or by the defaults.
  auto fresh = std::make_shared<const Upstreams>(LoadUpstreams());
  std::lock_guard lk(mu);
  cached = fresh;
  return fresh;
}

// A record of up to n members, with room for the ones its writing adds (event, ts, prev_hash):
// the hot records are built member by member into it, with no temporary per member.
Json recordWithRoom(size_t n) {
  Json rec = Json::object();
  rec.get_ref<Json::object_t&>().reserve(n + 3);
  return rec;
}

// Reads an answer's body to its end (a failed candidate's, before the next is tried).
void drain(httpd::Body& b) {
  std::string buf(16384, '\0');  // the heap, not the connection thread's stack (see the intake)
  for (;;) {
    auto n = b.Read(buf.data(), buf.size());
    if (!n || *n == 0) return;
  }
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
  // The configuration files' change notices, read here for the request's settings and again
  // once the body is in for its routing (two reads instead of one per snapshot).
  uint64_t notices = ConfigNotices();
  reloadRequestSettings(notices);
  auto t0 = SteadyClock::now();
  std::string apath = auditPathText(r.path);

  // Body intake: at most MaxBody + 1 bytes.
  std::string body;
  {
    // Read straight into the body: a buffer on the stack would stay resident with the
    // connection's thread while the connection idles.
    const size_t want = static_cast<size_t>(cfg_.MaxBody) + 1;
    while (body.size() < want) {
      size_t at = body.size();
      body.resize(at + std::min(std::clamp<size_t>(at, 4096, 1 << 20), want - at));
      auto n = r.body->Read(body.data() + at, body.size() - at);
      body.resize(at + (n ? *n : 0));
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

  // Image guard, masking, guard prompt.
  // The image guard and the masker read the body as one JSON document: parsed once.
  const std::string ct = r.headers.Get("Content-Type");
  std::optional<SharedDocument> doc(body);
  if (auto v = deniedImageContent(r.path, ct, body, &*doc); v.deny) {
    audit("denied-image", Json{{"path", apath}, {"why", v.reason}});
    httpd::WriteError(w, 403, "image content is blocked by varnox gateway (guard.json: block_images)");
    return;
  }
  std::string ctOverride;
  if (!cfg_.DisableMask && !body.empty()) {
    auto m = sanitizeBody(ct, body, &*doc);
    if (!m) {
      audit("denied-content-type", Json{{"path", apath}, {"content_type", maskText(ct)}});
      httpd::WriteError(w, 415, "unsupported content-type for outbound masking: " + m.error().message());
      return;
    }
    doc.reset();  // it reads the body being replaced
    body = std::move(m->body);
    ctOverride = std::move(m->contentType);
  }
  doc.reset();
  if (size_t in = body.size(); injectGuardPromptInPlace(r.path, ct, body)) {
    Json rec = recordWithRoom(3);
    rec["path"] = apath;
    rec["in_bytes"] = in;
    rec["out_bytes"] = body.size();
    audit("guard-prompt", std::move(rec));
  }

  // Routing by family, then the origin host.
  const bool model = isModelPath(r.path);
  notices = ConfigNotices();
  std::shared_ptr<const Upstreams> upsHeld = requestUpstreams(notices);
  const Upstreams& ups = *upsHeld;
  std::string base, family;
  if (model) {
    family = familyForPath(r.path);
    base = routeURL(ups, family);
  } else {
    base = std::string(TrimSpace(cfg_.Upstream));
    family = "default";
  }
  if (std::string of = OriginFamily(r.headers); !of.empty()) {
    base = of == "openai" ? ups.openai : of == "anthropic" ? ups.anthropic : ups.default_url;
    if (base.empty()) {
      audit("denied-host", Json{{"path", apath},
                                {"host", maskText(r.headers.Get(kOriginHostHeader))},
                                {"reason", "no-upstream-for-origin"},
                                {"ms", msSince(t0)}});
      httpd::WriteError(w, 502, "no upstream configured for origin host");
      return;
    }
    family = of;
  }

  if (base.empty()) {
    audit("local-echo", Json{{"path", apath}, {"bytes", body.size()}, {"method", r.method}, {"ms", msSince(t0)}});
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    w.Write(body);
    return;
  }

  // Candidates: the primary, then the family's fallbacks.
  std::vector<UpstreamTarget> cands;
  {
    UpstreamTarget primary;
    primary.base_url = base;
    std::string fam = family == "openai" || family == "anthropic" ? family : "default";
    // A stored key goes only to the URL it was stored with.
    const std::string* storedURL = ups.URL(fam);
    const std::string* key = ups.Key(fam);
    if (storedURL && key && sameOrigin(base, *storedURL)) primary.key = *key;
    if (const std::string* m = ups.Model(fam)) primary.model = *m;
    if (auto it = ups.provider.find(family); it != ups.provider.end()) primary.provider = it->second;
    cands.push_back(std::move(primary));
    if (const auto* fb = ups.Fallbacks(fam)) cands.insert(cands.end(), fb->begin(), fb->end());
  }

  auto transport = transport_;
  if (!transport) {
    auto d = DefaultTransport();
    if (d) transport = *d;
  }
  std::optional<UpstreamResponse> answer;
  const UpstreamTarget* chosen = nullptr;
  std::string chosenHost, sentModel;
  for (size_t attempt = 0; attempt < cands.size() && !answer; ++attempt) {
    const UpstreamTarget& c = cands[attempt];
    auto u = boost::urls::parse_uri(TrimSpace(c.base_url));
    if (!u || u->host().empty()) continue;
    std::string host = u->host();
    if (!upstreamHostOK(TrimSpace(c.base_url), notices)) {
      audit("denied-host", Json{{"path", apath}, {"host", maskText(host)}, {"ms", msSince(t0)}});
      continue;
    }
    std::string sendBody = body;
    std::string rewritten;
    if (model && !body.empty() && !c.model.empty()) {
      auto mr = rewriteModelField(body, ct, c.model);
      if (mr.replaced) {
        audit("model-rewrite",
              Json{{"path", apath}, {"family", family}, {"from", maskText(mr.old_model)}, {"to", c.model}});
        sendBody = std::move(mr.body);
        rewritten = c.model;
      }
    }
    UpstreamRequest up = buildUpstreamRequest(r, *u, std::move(sendBody), ctOverride);
    injectUpstreamKey(up, c.key);
    Result<UpstreamResponse> res = transport ? transport->RoundTrip(up) : Fail(Error("gateway: 无上游传输"));
    int status = res ? res->status : 0;
    if (!res || status == 429 || status == 500 || status == 502 || status == 503 || status == 504) {
      if (res) drain(*res->body);
      audit("failover-attempt", Json{{"path", apath},
                                     {"family", family},
                                     {"attempt", attempt},
                                     {"provider", c.provider},
                                     {"host", maskText(host)},
                                     {"status", status}});
      if (r.cancel->Fired()) break;
      continue;
    }
    if (attempt >= 1)
      audit("failover", Json{{"path", apath},
                             {"family", family},
                             {"attempt", attempt},
                             {"provider", c.provider},
                             {"host", maskText(host)}});
    answer = std::move(*res);
    chosen = &c;
    chosenHost = host;
    sentModel = rewritten;
  }
  if (!answer) {
    audit("upstream-error", Json{{"path", apath}, {"reason", "all-candidates-failed"}});
    httpd::WriteError(w, 502, "upstream unavailable");
    return;
  }

  // Relay.
  filterResponseHeaders(w.header(), answer->headers, chosenHost, answer->status);
  // The client's framing is ours: a length passes only for a body relayed undecoded.
  std::string answerEnc = LowerASCII(TrimSpace(answer->headers.Get("Content-Encoding")));
  w.WriteHeader(answer->status);
  if (!answerEnc.empty() && answerEnc != "identity")
    audit("usage-blind", Json{{"path", apath}, {"status", answer->status}, {"encoding", answerEnc}});
  usageSniffer sniffer(answer->headers.Get("Content-Type"));
  if (sniffer.isSSE()) w.Flush();
  auto [written, outcome] = copyAndSniff(w, *answer->body, sniffer);
  if (!outcome) w.Abort();  // a cut answer must reach the client as an error, never as complete
  answer->body.reset();
  Json rec = recordWithRoom(13);
  rec["path"] = std::move(apath);
  rec["status"] = answer->status;
  rec["family"] = std::move(family);
  rec["req_bytes"] = body.size();
  rec["resp_bytes"] = written;
  rec["ms"] = msSince(t0);
  if (!sentModel.empty()) rec["model"] = sentModel;
  if (!chosen->provider.empty()) rec["provider"] = chosen->provider;
  UsageStat u = sniffer.result();
  if (u.Found) {
    rec["input_tokens"] = u.Input;
    rec["output_tokens"] = u.Output;
    if (u.CacheRead > 0) rec["cache_read_tokens"] = u.CacheRead;
    if (u.CacheWrite > 0) rec["cache_write_tokens"] = u.CacheWrite;
    if (!u.Model.empty()) rec["resp_model"] = u.Model;
  }
  audit("proxy", std::move(rec));
}

}  // namespace varnox::gateway
