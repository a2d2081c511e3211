// Multipart bodies (RFC 2046) read and written in memory: the reader finds the parts between
// the boundary lines (CRLF or bare LF line ends), unfolds each part's header and decodes a
// quoted-printable part; the writer emits form-data parts under a fresh random boundary.
// Used by the request masker and the image guard on bodies already capped by the front door.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnox::gateway {

// A part's header fields in their order; names in canonical form ("Content-Type").
struct PartHeader {
  std::vector<std::pair<std::string, std::string>> fields;

  // The first value of name (any case), or none.
  std::optional<std::string> Get(std::string_view name) const;
  void Del(std::string_view name);
};

struct Part {
  PartHeader header;
  std::string content;  // decoded when it was sent quoted-printable
};

// Quoted-printable text decoded (soft line breaks removed, "=XX" escapes, trailing blanks of
// lines dropped); none for a bad escape.
std::optional<std::string> DecodeQuotedPrintable(std::string_view s);

class MultipartReader {
 public:
  enum class Failure { None, Parse, Read, TooLarge };

  MultipartReader(std::string_view body, std::string_view boundary);

  // The next part, or none after the closing boundary. On failure, failure() says which
  // kind and the error explains it. Content above max_content bytes is TooLarge.
  Result<std::optional<Part>> Next(size_t max_content);
  Failure failure() const { return failure_; }

 private:
  Result<std::optional<Part>> fail(Failure kind, std::string message);
  // Where the delimiter that ends a part's content starts at or after from; npos when none.
  // final_out: it is the closing delimiter; next_out: the offset after its line.
  size_t findDelimiter(size_t from, bool at_content_start, bool* final_out, size_t* next_out) const;

  std::string_view body_;
  std::string dash_;  // "--" boundary
  size_t pos_ = 0;
  bool started_ = false;
  bool done_ = false;
  Failure failure_ = Failure::None;
};

class MultipartWriter {
 public:
  // A fresh random boundary of 60 hex digits; an error when the random source fails.
  static Result<MultipartWriter> Make();
  explicit MultipartWriter(std::string boundary) : boundary_(std::move(boundary)) {}

  const std::string& boundary() const { return boundary_; }
  // Header fields are written sorted by name, as the standard writer does.
  void AddPart(const PartHeader& header, std::string_view content);
  // The closing delimiter; returns the whole body.
  std::string Close();

 private:
  std::string boundary_;
  std::string out_;
  bool any_ = false;
};

}  // namespace varnox::gateway
