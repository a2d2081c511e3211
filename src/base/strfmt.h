// The system's message placeholders, as every message format in varnox is written:
//   %s %d %x %X %c %t %f %e %g %v %q %w %%, with flags "-", "0", "+", " ", "#", widths and
//   precisions. Widths count characters (code points), pad and never cut.
//   %v: booleans "true"/"false", lists "[a b]", maps "map[k:v]" in key order, errors by
//   their message, floats as %g; %q: a text in double quotes with backslash escapes;
//   %g: the shortest form, with an exponent when it is below -4 or from 6 on;
//   %w: an error's message, and the Error made by Errorf wraps that error.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace varnox {

class FmtArg {
 public:
  enum class Kind { Bool, Int, Uint, Double, String, Error, NilError, List, Map };

  FmtArg(bool v) : kind_(Kind::Bool), i_(v ? 1 : 0) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) FmtArg(T v)
      : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) FmtArg(T v)
      : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  FmtArg(double v) : kind_(Kind::Double), d_(v) {}
  FmtArg(float v) : kind_(Kind::Double), d_(v) {}
  FmtArg(const char* v) : kind_(Kind::String), s_(v ? v : "") {}
  FmtArg(std::string_view v) : kind_(Kind::String), s_(v) {}
  FmtArg(const std::string& v) : kind_(Kind::String), s_(v) {}
  FmtArg(const Error& e) : kind_(Kind::Error), s_(e.message()), err_(e) {}
  FmtArg(const std::optional<Error>& e) : kind_(e ? Kind::Error : Kind::NilError), s_(e ? e->message() : ""), err_(e) {}
  template <class T>
  FmtArg(const std::vector<T>& v) : kind_(Kind::List) {
    for (const auto& x : v) list_.emplace_back(x);
  }
  template <class K, class V, class C>
  FmtArg(const std::map<K, V, C>& m) : kind_(Kind::Map) {
    for (const auto& [k, v] : m) {
      list_.emplace_back(k);
      list_.emplace_back(v);
    }
  }

  Kind kind() const { return kind_; }
  bool boolean() const { return i_ != 0; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  const std::string& text() const { return s_; }
  const std::optional<Error>& error() const { return err_; }
  // Lists: the items; maps: keys and values alternating, in key order.
  const std::vector<FmtArg>& items() const { return list_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::optional<Error> err_;
  std::vector<FmtArg> list_;
};

// Formats with the placeholders above; causes receives the errors that %w consumed.
std::string FormatArgs(std::string_view format, const std::vector<FmtArg>& args, std::vector<Error>* causes = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<FmtArg>{FmtArg(args)...});
}

// An Error with the formatted message, wrapping every error that a %w consumed.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  std::vector<Error> causes;
  std::string msg = FormatArgs(format, std::vector<FmtArg>{FmtArg(args)...}, &causes);
  return Error(std::move(msg), std::move(causes));
}

// Writes the formatted text to a stream (stdout or stderr) unbuffered by varnox.
template <class... Args>
void Fprintf(std::FILE* out, std::string_view format, const Args&... args) {
  std::string s = Sprintf(format, args...);
  std::fwrite(s.data(), 1, s.size(), out);
}

// %q of one text: double quotes, backslash escapes for quotes, backslashes, control and
// non-printable characters, \xNN for bytes that are not UTF-8; printable text stays as is.
std::string Quote(std::string_view s);

// %g with the shortest precision (prec < 0) or prec significant digits.
std::string FormatFloatG(double v, int prec = -1);

}  // namespace varnox
