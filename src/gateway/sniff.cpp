#include "gateway/sniff.h"

#include <cmath>

#include "base/strutil.h"

namespace varnox::gateway {

usageSniffer::usageSniffer(std::string_view ct) {
  isSSE_ = LowerASCII(ct).find("text/event-stream") != std::string::npos;
}

void usageSniffer::feed(std::string_view data) {
  if (isSSE_) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (line_.size() + data.size() <= kSniffLineMax)
          line_.append(data);
        else
          line_.clear();  // too long to examine: dropped
        return;
      }
      std::string_view piece = data.substr(0, nl);
      data.remove_prefix(nl + 1);
      if (line_.empty()) {
        if (piece.size() <= kSniffLineMax) feedLine(piece);
      } else if (line_.size() + piece.size() <= kSniffLineMax) {
        line_.append(piece);
        feedLine(line_);
      }
      line_.clear();
    }
    return;
  }
  if (over_) return;
  if (buf_.size() + data.size() > kSniffCopyMax) {
    over_ = true;
    std::string().swap(buf_);
    return;
  }
  buf_.append(data);
}

void usageSniffer::feedLine(std::string_view line) {
  line = TrimSpace(line);
  if (!line.starts_with("data:")) return;
  std::string_view rest = TrimSpace(line.substr(5));
  if (!rest.starts_with("{")) return;
  if (rest.find("\"usage\"") == std::string_view::npos && rest.find("\"input_tokens\"") == std::string_view::npos &&
      rest.find("\"model\"") == std::string_view::npos)
    return;
  Json obj = Json::parse(rest.begin(), rest.end(), nullptr, false);
  if (obj.is_object()) absorb(obj);
}

void usageSniffer::absorb(const Json& obj) {
  auto msg = obj.find("message");
  if (msg != obj.end() && msg->is_object()) {
    auto m = msg->find("model");
    if (m != msg->end() && m->is_string() && !m->get<std::string>().empty()) stat_.Model = m->get<std::string>();
    auto u = msg->find("usage");
    if (u != msg->end() && u->is_object()) absorbUsage(*u);
  }
  auto m = obj.find("model");
  if (m != obj.end() && m->is_string() && !m->get<std::string>().empty() && stat_.Model.empty())
    stat_.Model = m->get<std::string>();
  auto u = obj.find("usage");
  if (u != obj.end() && u->is_object()) absorbUsage(*u);
}

namespace {

// A JSON number above 0, cut to a whole number.
std::optional<int64_t> counted(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  if (!(v > 0) || !std::isfinite(v)) return std::nullopt;
  if (v >= 9.2e18) return std::nullopt;
  int64_t n = static_cast<int64_t>(std::trunc(v));
  if (it->is_number_integer())
    n = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
  return n > 0 ? std::optional<int64_t>(n) : std::nullopt;
}

std::optional<int64_t> firstCounted(const Json& obj, const char* a, const char* b) {
  if (auto v = counted(obj, a)) return v;
  return counted(obj, b);
}

}  // namespace

void usageSniffer::absorbUsage(const Json& u) {
  if (auto v = firstCounted(u, "prompt_tokens", "input_tokens")) {
    stat_.Input = *v;
    stat_.Found = true;
  }
  if (auto v = firstCounted(u, "completion_tokens", "output_tokens")) {
    stat_.Output = *v;
    stat_.Found = true;
  }
  if (auto v = firstCounted(u, "cache_read_input_tokens", "prompt_cache_hit_tokens")) stat_.CacheRead = *v;
  for (const char* k : {"prompt_tokens_details", "input_tokens_details"}) {
    auto d = u.find(k);
    if (d != u.end() && d->is_object())
      if (auto v = counted(*d, "cached_tokens")) stat_.CacheRead = *v;
  }
  if (auto v = counted(u, "cache_creation_input_tokens")) stat_.CacheWrite = *v;
}

UsageStat usageSniffer::result() {
  if (!isSSE_ && !over_ && !buf_.empty() && buf_[0] == '{' &&
      (buf_.find("\"usage\"") != std::string::npos || buf_.find("\"model\"") != std::string::npos)) {
    Json obj = Json::parse(buf_, nullptr, false);
    if (obj.is_object()) absorb(obj);
    std::string().swap(buf_);
  }
  return stat_;
}

std::pair<int64_t, Status> copyAndSniff(httpd::ResponseWriter& w, httpd::Body& body, usageSniffer& s) {
  int64_t written = 0;
  std::string buf(kRelayChunk, '\0');
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return {written, Fail(n.error())};
    if (*n == 0) return {written, Ok()};
    std::string_view piece(buf.data(), *n);
    s.feed(piece);
    if (!w.Write(piece)) return {written, Fail(Error("write to client failed"))};
    written += static_cast<int64_t>(*n);
    if (s.isSSE()) w.Flush();
  }
}

}  // namespace varnox::gateway
