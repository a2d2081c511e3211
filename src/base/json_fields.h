// Typed reading of one record's fields (meta.json, the session marker, keys.json, grants,
// quarantine headers, Merkle files): a field that is absent or null keeps its default; one of
// the wrong type, or a time that is not RFC 3339, is a fault, and the record words it in its
// own error text. Reading stops at the first fault.
//
//   FieldReader f(obj, MetaWords);
//   f.Read("id", m.ID).Time("created_at", m.CreatedAt).Read("file_count", m.FileCount);
//   if (!f.ok()) return Fail(f.error());
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace varnox {

struct FieldFault {
  enum class Kind {
    kType,  // the value is not of the field's type
    kTime,  // the text is not an RFC 3339 time
  };
  Kind kind = Kind::kType;
  std::string key;
  std::string expected;  // kType: "string", "boolean", "integer" or "value"
  std::string what;      // kType: the JSON library's complaint
  std::string text;      // kTime: the text read
};

// Words a fault in the record's own error text.
using FieldWords = std::function<Error(const FieldFault&)>;

class FieldReader {
 public:
  // An empty time text keeps the default unless emptyTimeIsFault.
  FieldReader(const Json& obj, FieldWords words, bool emptyTimeIsFault = false)
      : obj_(obj), words_(std::move(words)), emptyTimeIsFault_(emptyTimeIsFault) {}

  // out = the field converted as the JSON library converts (a string only from a string, a
  // boolean only from a boolean; a number from any number).
  template <class T>
  FieldReader& Read(const char* key, T& out) {
    const Json* v = field(key);
    if (!v) return *this;
    try {
      out = v->get<T>();
    } catch (const std::exception& e) {
      fault({.kind = FieldFault::Kind::kType, .key = key, .expected = expected<T>(), .what = e.what(), .text = {}});
    }
    return *this;
  }

  // out = the field, which must be a JSON integer (no fraction, no boolean).
  FieldReader& Integer(const char* key, int64_t& out) {
    const Json* v = field(key);
    if (!v) return *this;
    if (!v->is_number_integer()) {
      fault({.kind = FieldFault::Kind::kType, .key = key, .expected = "integer", .what = {}, .text = {}});
      return *this;
    }
    return Read(key, out);
  }

  // out = the RFC 3339 time the string field holds.
  FieldReader& Time(const char* key, TimePoint& out) {
    std::string text;
    const Json* v = field(key);
    if (!v) return *this;
    Read(key, text);
    if (fault_) return *this;
    if (text.empty() && !emptyTimeIsFault_) return *this;
    auto t = ParseRFC3339(text);
    if (!t) {
      fault({.kind = FieldFault::Kind::kTime, .key = key, .expected = {}, .what = {}, .text = text});
      return *this;
    }
    out = *t;
    return *this;
  }

  bool ok() const { return !fault_; }
  // The first fault in the record's words (only when !ok()).
  Error error() const { return words_(*fault_); }
  Status status() const {
    if (fault_) return Fail(error());
    return Ok();
  }

 private:
  const Json* field(const char* key) const {
    if (fault_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fault(FieldFault f) {
    if (!fault_) fault_ = std::move(f);
  }
  template <class T>
  static const char* expected() {
    if constexpr (std::is_same_v<T, std::string>) return "string";
    if constexpr (std::is_same_v<T, bool>) return "boolean";
    if constexpr (std::is_integral_v<T>) return "integer";
    return "value";
  }

  const Json& obj_;
  FieldWords words_;
  bool emptyTimeIsFault_;
  std::optional<FieldFault> fault_;
};

}  // namespace varnox
