// Usage sniffing: while an answer is relayed, the token usage and the answering model are read
// out of the bytes passing by (event streams line by line, single JSON answers from a bounded
// copy), without delaying or changing them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpd/httpd.h"

namespace varnox::gateway {

inline constexpr size_t kSniffLineMax = 1 << 20;  // event-stream line examined up to this
inline constexpr size_t kSniffCopyMax = 8 << 20;  // copy of a single answer kept up to this
inline constexpr size_t kRelayChunk = 32 << 10;   // relay reads

struct UsageStat {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  std::string Model;
  bool Found = false;
};

class usageSniffer {
 public:
  explicit usageSniffer(std::string_view content_type);
  void feed(std::string_view data);
  UsageStat result();
  bool isSSE() const { return isSSE_; }

 private:
  void feedLine(std::string_view line);
  // Takes usage and model out of a JSON text that is one object; any other text (malformed
  // JSON included) gives nothing.
  void absorb(std::string_view text);
  void absorbUsage(std::string_view usage);

  bool isSSE_ = false;
  std::string line_;
  UsageStat stat_;
  std::string buf_;
  bool over_ = false;
};

inline usageSniffer newUsageSniffer(std::string_view content_type) { return usageSniffer(content_type); }

// Relays body to w in reads of at most 32 KiB, feeding the sniffer first and flushing after
// every write of an event stream. Returns the bytes written and the outcome (the first write
// failure, else the read failure or the end).
std::pair<int64_t, Status> copyAndSniff(httpd::ResponseWriter& w, httpd::Body& body, usageSniffer& s);

}  // namespace varnox::gateway
