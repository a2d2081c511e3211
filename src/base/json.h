// The JSON writer for the system's records and a reader that returns errors as values.
//
// Records keep their fields in declared (insertion) order; maps are written with their keys
// sorted (build them from std::map, or ask for sort_keys). Strings are escaped as the
// standard encoder does: ", \ and control characters; <, > and & as \u003c, \u003e, \u0026
// (html_escape); U+2028 and U+2029 escaped; invalid UTF-8 replaced by a raw U+FFFD.
// Integers are plain digits; floats take the shortest form that reads back the same.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace varnox {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool indent = true;       // two spaces per level, no trailing newline; false: compact
  bool html_escape = true;  // <, >, & as \u escapes
  bool sort_keys = false;   // sort the keys of every object (canonical forms)
};

// The byte a one-letter JSON escape stands for (after the backslash: " \ / b f n r t); 0 for
// any other letter ("u" included, whose four hex digits follow).
inline char JsonSimpleEscape(char e) {
  switch (e) {
    case '"':
    case '\\':
    case '/':
      return e;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

std::string WriteJson(const Json& value, JsonStyle style = {});
// Indented by two spaces, no trailing newline: meta.json, markers, manifests on disk.
inline std::string JsonRecord(const Json& value) { return WriteJson(value, {.indent = true}); }
// Compact: JSON inside sealed files.
inline std::string JsonCompact(const Json& value) { return WriteJson(value, {.indent = false}); }
// The quoted, escaped form of one text.
std::string JsonQuote(std::string_view s, bool html_escape = true);
void AppendJsonQuoted(std::string& out, std::string_view s, bool html_escape = true);
// The length of the leading run of s that a JSON string holds as it is: printable ASCII
// other than '"' and '\\' (and, html_escape, '<', '>', '&'). Readers and writers copy such
// runs at once (request bodies are mostly such runs, so this is inline and looks at sixteen
// bytes at a time).
inline size_t JsonPlainRun(std::string_view s, bool html_escape = false) {
  size_t i = 0;
  const char* p = s.data();
#if defined(__SSE2__)
  // A signed compare below 0x20 also catches the bytes from 0x80 up.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)));
    if (html_escape)
      stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (html_escape && (c == '<' || c == '>' || c == '&'))) break;
  }
  return i;
}

// An object holding m's entries in m's (sorted) order, built in linear time: records with
// one entry per file (content hashes, Merkle leaves) grow with the project.
Json JsonStringMap(const std::map<std::string, std::string>& m);

// A pull reader over the forms of JSON the system writes: literals, integers of up to 18
// digits, and strings of printable ASCII, well-formed UTF-8 and escapes. Each call skips the
// white space before what it reads. A call that meets anything else (a fraction, a long
// integer, a fault) returns false; the caller then reads the text through ParseJson,
// whose tree and errors decide. ParseJson itself reads through it first, and records with
// one entry per file use it to read their common form straight into their fields.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  char Peek();  // the next byte (0 at the end), not taken
  bool Take(char c);
  bool String(std::string& out);
  // As the library reads an integer: unsigned without a sign, signed with one (so -0 is the
  // signed 0).
  bool Integer(uint64_t& magnitude, bool& negative);
  bool Int64(int64_t& out);
  bool Bool(bool& out);
  bool Null();
  bool AtEnd();  // nothing but white space is left

  // Reads an object whose members are named in names, each at most once: a null leaves its
  // field as it is, any other value goes to field(index). False on any other name, a repeat,
  // or a value field refuses.
  template <size_t N, class F>
  bool Members(const std::string_view (&names)[N], F&& field) {
    static_assert(N <= 32);
    if (!Take('{')) return false;
    if (Take('}')) return true;
    uint32_t seen = 0;
    std::string key;
    do {
      if (!String(key) || !Take(':')) return false;
      size_t f = 0;
      while (f < N && names[f] != key) ++f;
      if (f == N || (seen & (1u << f))) return false;
      seen |= 1u << f;
      if (Peek() == 'n') {
        if (!Null()) return false;
        continue;
      }
      if (!field(f)) return false;
    } while (Take(','));
    return Take('}');
  }

 private:
  void SkipSpace();
  bool Word(std::string_view word);
  bool Escape(uint32_t& cp);
  const char* p_;
  const char* end_;
};

// Parses text; objects keep their members in text order, a repeated key keeps its first
// place and its last value. Time grows as n log n with the number of members, not n².
// Failures carry area (e.g. "vault: ") and the reader's explanation.
Result<Json> ParseJson(std::string_view text, std::string_view area = "json: ");

}  // namespace varnox
