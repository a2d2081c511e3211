// Audit streams: hash-chained JSON-lines files with an anchor file beside each.
//
// Every subsystem records its events through Append (the vault's audit, the gateway, the
// proxy, agent runs, the grant command); the upload doctor and the `audit` command read
// them back with VerifyChain, HasChainLine and the anchor calls. The line format is in
// FORMAT.md beside this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace varnox::audit {

// Appends record (an object; null is taken as an empty one) to the stream at path, setting
// its prev_hash and hash keys, under an exclusive flock on the stream, then advances the
// anchor. Anchor problems never fail an append.
Status Append(const std::string& path, Json record = Json());
// Appends several records in order under one lock and one write, chained as successive
// Appends would chain them, and advances the anchor once.
Status AppendBatch(const std::string& path, std::vector<Json> records);

struct ChainCheck {
  bool broken = false;
  int64_t line = 0;    // 1-based line of the first broken link, every line counted
  std::string reason;  // one of the fixed texts below
};

// The first broken link of the stream; {false, 0, ""} when intact or unreadable.
ChainCheck VerifyChain(const std::string& path);

// True when any line decodes as a JSON object holding "hash".
bool HasChainLine(const std::string& path);

// Reasons VerifyChain reports.
inline constexpr const char* kReasonNotJSON = "链开始后出现非 JSON 行";
inline constexpr const char* kReasonNoHash = "链开始后出现无哈希行";
inline constexpr const char* kReasonHashFormat = "hash 格式非法（必须 64 位 hex）";
inline constexpr const char* kReasonPrevFormat = "prev_hash 格式非法";
inline constexpr const char* kReasonPrevMismatch = "prev_hash 不匹配";
inline constexpr const char* kReasonHashMismatch = "hash 校验失败（行内容被改）";
// A line over the reader's limit, or a read that fails part way: what follows is unchecked.
inline constexpr const char* kReasonUnreadable = "行过长或读取失败，自此行起无法校验";

struct Anchor {
  std::string first_hash;
  int64_t lines = 0;
  std::string last_hash;
  int64_t size = 0;  // left out of the file when 0
  std::string updated_at;
};

// "<stream>.jsonl" -> "<stream>.anchor"; any other name gets ".anchor" appended.
std::string AnchorPath(const std::string& stream_path);

// The stream's anchor; nullopt without error when the anchor file does not exist.
Result<std::optional<Anchor>> ReadAnchor(const std::string& stream_path);

// Rebuilds the anchor from the stream (kept when it still fits, none for an unchained stream).
Status RefreshAnchor(const std::string& stream_path);

struct AnchorCheck {
  bool mismatch = false;
  bool head_lost = false;
  std::string reason;
};

// Compares the stream with its anchor.
AnchorCheck VerifyAnchor(const std::string& stream_path);

// The canonical encoding of a record: compact, keys sorted byte by byte, HTML-safe string
// escapes, U+2028/U+2029 escaped, invalid UTF-8 as a raw U+FFFD. Fails on non-finite numbers.
Result<std::string> CanonicalJSON(const Json& record);

// Lowercase hex SHA-256.
std::string SHA256Hex(std::string_view data);

}  // namespace varnox::audit
