// Pieces of the audit package shared between its files and its tests.
#pragma once

#include <cstdint>
#include <string>

#include "audit/audit.h"

namespace varnox::audit {

inline constexpr size_t kMaxLine = 8 << 20;   // longest line the readers accept
inline constexpr size_t kTailWindow = 65536;  // what an append reads of the stream's end

// Reads a file line by line (newline-terminated, a final unterminated piece counts, a
// trailing "\r" dropped), with a buffer that grows to kMaxLine.
class LineReader {
 public:
  enum class Status { kLine, kTooLong, kEnd, kError };

  explicit LineReader(int fd) : fd_(fd) {}
  // kTooLong skips the rest of that line, so reading can go on after it.
  Status Next(std::string* line);

 private:
  bool Fill();
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool error_ = false;
};

// The hash text of the last chained line of an open stream, "" when there is none.
std::string tailHash(int fd);

struct StreamScan {
  int64_t lines = 0;
  std::string first;
  std::string last;
};
Result<StreamScan> scanStream(const std::string& stream_path);

Status writeAnchor(const std::string& anchor_path, const std::string& first, int64_t lines, const std::string& last,
                   int64_t size);
Status refreshAnchorAfterAppend(const std::string& stream_path, const std::string& hash, int64_t n, int64_t lines = 1);

// A record's chained line: the canonical form with its "hash" member, and that hash (the
// SHA-256 of the canonical form without it). record is an object without "hash"; it is
// encoded once, not once per form.
struct HashedLine {
  std::string line;
  std::string hash;
};
Result<HashedLine> canonicalHashed(const Json& record);

// The record's hash text when line is a JSON object holding a non-empty text "hash".
std::string HashOfLine(std::string_view line);

}  // namespace varnox::audit
