#include "gateway/multipart.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/strutil.h"
#include "crypto/crypto.h"
#include "gateway/hexdigit.h"
#include "httpd/headers.h"

namespace varnox::gateway {

namespace {

bool isLWSP(char c) { return c == ' ' || c == '\t'; }

using internal::hexVal;

bool isTokenChar(char c) {
  if (c <= ' ' || c >= 0x7f) return false;
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '@':
    case ',':
    case ';':
    case ':':
    case '\\':
    case '"':
    case '/':
    case '[':
    case ']':
    case '?':
    case '=':
    case '{':
    case '}':
      return false;
    default:
      return true;
  }
}

// The line at pos without its line end; next receives the offset after it (npos at the end
// of the text without a line end: the rest is returned).
std::string_view lineAt(std::string_view s, size_t pos, size_t* next) {
  size_t nl = s.find('\n', pos);
  std::string_view line;
  if (nl == std::string_view::npos) {
    line = s.substr(pos);
    *next = std::string_view::npos;
  } else {
    line = s.substr(pos, nl - pos);
    *next = nl + 1;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimRightLWSP(std::string_view s) {
  while (!s.empty() && isLWSP(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> PartHeader::Get(std::string_view name) const {
  std::string want = LowerASCII(name);
  for (const auto& [k, v] : fields)
    if (LowerASCII(k) == want) return v;
  return std::nullopt;
}

void PartHeader::Del(std::string_view name) {
  std::string want = LowerASCII(name);
  std::erase_if(fields, [&](const auto& f) { return LowerASCII(f.first) == want; });
}

std::optional<std::string> DecodeQuotedPrintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    bool has_nl = nl != std::string_view::npos;
    std::string_view line = s.substr(pos, has_nl ? nl - pos : std::string_view::npos);
    pos = has_nl ? nl + 1 : s.size();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimRightLWSP(line);
    bool soft = !line.empty() && line.back() == '=';
    if (soft) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '=') {
        out.push_back(line[i]);
        continue;
      }
      if (i + 2 >= line.size()) return std::nullopt;
      int hi = hexVal(line[i + 1]), lo = hexVal(line[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    if (has_nl && !soft) out += "\r\n";
  }
  return out;
}

MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), dash_("--" + std::string(boundary)) {}

Result<std::optional<Part>> MultipartReader::fail(Failure kind, std::string message) {
  failure_ = kind;
  done_ = true;
  return Fail(std::move(message));
}

size_t MultipartReader::findDelimiter(size_t from, bool at_content_start, bool* final_out, size_t* next_out) const {
  auto delimiterAt = [&](size_t k) -> bool {  // k: offset of the dashes
    if (body_.compare(k, dash_.size(), dash_) != 0) return false;
    size_t after = k + dash_.size();
    if (body_.compare(after, 2, "--") == 0) {
      *final_out = true;
      *next_out = after + 2;
      return true;
    }
    while (after < body_.size() && isLWSP(body_[after])) ++after;
    if (after >= body_.size()) {
      *final_out = false;
      *next_out = after;
      return true;
    }
    if (body_.compare(after, 2, "\r\n") == 0) {
      *final_out = false;
      *next_out = after + 2;
      return true;
    }
    if (body_[after] == '\n') {
      *final_out = false;
      *next_out = after + 1;
      return true;
    }
    return false;
  };
  if (at_content_start && delimiterAt(from)) return from;
  for (size_t nl = body_.find('\n', from); nl != std::string_view::npos; nl = body_.find('\n', nl + 1)) {
    if (delimiterAt(nl + 1)) return (nl > from && body_[nl - 1] == '\r') ? nl - 1 : nl;
  }
  return std::string_view::npos;
}

Result<std::optional<Part>> MultipartReader::Next(size_t max_content) {
  if (done_) return std::optional<Part>{};
  if (!started_) {
    // Skip the preamble up to the first delimiter line.
    size_t pos = 0;
    for (;;) {
      if (pos == std::string_view::npos || pos >= body_.size()) return fail(Failure::Parse, "multipart: NextPart: EOF");
      size_t next = 0;
      std::string_view line = trimRightLWSP(lineAt(body_, pos, &next));
      if (line == dash_ + "--") {
        done_ = true;
        return std::optional<Part>{};
      }
      if (line == dash_ && next != std::string_view::npos) {
        pos_ = next;
        break;
      }
      pos = next;
    }
    started_ = true;
  }

  Part part;
  // The header: lines up to an empty one, folded lines joined with a blank.
  for (;;) {
    if (pos_ >= body_.size()) return fail(Failure::Parse, "multipart: NextPart: unexpected EOF");
    size_t next = 0;
    std::string_view line = lineAt(body_, pos_, &next);
    if (next == std::string_view::npos) return fail(Failure::Parse, "multipart: NextPart: unexpected EOF");
    pos_ = next;
    if (line.empty()) break;
    // A stray control byte would let a header line break apart in the rebuilt body.
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }))
      return fail(Failure::Parse, "multipart: NextPart: malformed MIME header line");
    if (isLWSP(line[0])) {
      if (part.header.fields.empty())
        return fail(Failure::Parse, "multipart: NextPart: malformed MIME header initial line");
      auto& v = part.header.fields.back().second;
      v += " ";
      v += TrimSpace(line);
      continue;
    }
    size_t colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenChar))
      return fail(Failure::Parse, "multipart: NextPart: malformed MIME header line");
    part.header.fields.emplace_back(httpd::CanonicalHeaderKey(name), std::string(TrimSpace(line.substr(colon + 1))));
  }

  bool final = false;
  size_t next = 0;
  size_t end = findDelimiter(pos_, true, &final, &next);
  if (end == std::string_view::npos) return fail(Failure::Read, "unexpected EOF");
  std::string_view content = body_.substr(pos_, end - pos_);
  pos_ = next;
  if (final) done_ = true;

  auto cte = part.header.Get("Content-Transfer-Encoding");
  if (cte && LowerASCII(TrimSpace(*cte)) == "quoted-printable") {
    auto decoded = DecodeQuotedPrintable(content);
    if (!decoded) return fail(Failure::Read, "quotedprintable: invalid quoted-printable hex bytes");
    part.header.Del("Content-Transfer-Encoding");
    part.content = std::move(*decoded);
  } else {
    part.content.assign(content);
  }
  if (part.content.size() > max_content) return fail(Failure::TooLarge, "part too large");
  return std::optional<Part>(std::move(part));
}

Result<MultipartWriter> MultipartWriter::Make() {
  uint8_t raw[30];
  if (auto st = crypto::RandomFill(raw, sizeof raw); !st) return Fail(st.error());
  return MultipartWriter(HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw)));
}

void MultipartWriter::AddPart(const PartHeader& header, std::string_view content) {
  out_ += any_ ? "\r\n--" : "--";
  out_ += boundary_;
  out_ += "\r\n";
  std::vector<std::pair<std::string, std::string>> fields = header.fields;
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, v] : fields) {
    out_ += k;
    out_ += ": ";
    out_ += v;
    out_ += "\r\n";
  }
  out_ += "\r\n";
  out_ += content;
  any_ = true;
}

std::string MultipartWriter::Close() {
  out_ += any_ ? "\r\n--" : "--";
  out_ += boundary_;
  out_ += "--\r\n";
  return std::move(out_);
}

}  // namespace varnox::gateway
