// The JSON reader and writer of request bodies. Unlike the configuration files (nlohmann-json),
// a body must come back with its numbers exactly as the client wrote them (12345678901234567890
// and 1.0 stay themselves), so this reader keeps every number as its literal text, keeps raw
// spans where a caller only rewrites a few members, and refuses nesting past kMaxJsonDepth
// instead of exhausting the stack. Used by the request masker, the guards and the model-field
// rewrite.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnox::gateway {

// Deeper nesting is malformed input.
inline constexpr int kMaxJsonDepth = 10000;

struct JsonMember;

struct JsonValue {
  enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;                 // Number: literal; String: decoded
  std::vector<JsonValue> items;     // Array elements
  std::vector<JsonMember> members;  // Object, document order

  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isString() const { return kind == Kind::String; }
};

// One object member; a pair would need JsonValue complete where it is still being declared.
struct JsonMember {
  std::string first;
  JsonValue second;
};

// Reads JSON values from a text one after the other. Errors read like "invalid character 'x'
// looking for beginning of value" or "unexpected end of JSON input".
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // One value after optional white space.
  Result<JsonValue> ReadValue();
  // Validates one value after optional white space and returns its span (without the space).
  Result<std::string_view> SkipValue();
  void SkipSpace();
  // Skips white space; takes c when it comes next.
  bool Consume(char c);
  // A string after optional white space.
  Result<std::string> ReadString();
  Error SyntaxError(std::string_view context) const { return syntax(context); }
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }

 private:
  Status value(JsonValue* out, int depth);  // out == nullptr: validate only
  Status string(std::string* out);
  Status number();
  Error syntax(std::string_view context) const;

  std::string_view s_;
  size_t pos_ = 0;
};

// The whole text as one value with nothing but white space around it.
Result<JsonValue> ParseJsonDocument(std::string_view text);

// One body read as a document (ParseJsonDocument) once for the steps that each read it so:
// the image guard looks at the document, then the masker takes it over and changes it.
class SharedDocument {
 public:
  explicit SharedDocument(std::string_view body) : body_(body) {}
  std::string_view body() const { return body_; }
  // The document, parsed on the first call.
  const Result<JsonValue>& Get();
  // The document handed over (parsed now when it was not yet); a later Get parses again.
  Result<JsonValue> Take();

 private:
  std::string_view body_;
  std::optional<Result<JsonValue>> doc_;
};

// A document that is an object, each member's value kept as its raw JSON text; a repeated
// name keeps its last value. An error for anything that is not exactly one object.
Result<std::map<std::string, std::string>> DecodeRawObject(std::string_view text);
// A document that is an array, each element as its raw JSON text.
Result<std::vector<std::string>> DecodeRawArray(std::string_view text);

// Compact JSON: object members in ascending byte order of their names (a repeated name gives
// its last value), numbers as their literal text, <, > and & not escaped, no final line feed.
std::string EncodeJson(const JsonValue& v);
void AppendJson(std::string& out, const JsonValue& v);
// An object of raw member values, names ascending.
std::string EncodeRawObject(const std::map<std::string, std::string>& members);
// The quoted, escaped form of a text (invalid UTF-8 becomes U+FFFD).
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);

}  // namespace varnox::gateway
