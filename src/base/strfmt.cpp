#include "base/strfmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/utf8.h"

namespace varnox {
namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0) return s;
  size_t n = utf8::Count(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = sp.width - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, at) + std::string(fill, '0') + s.substr(at);
  }
  return std::string(fill, ' ') + s;
}

std::string Hex(std::string_view s, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string SignedInt(int64_t v, const Spec& sp) {
  std::string s = std::to_string(v);
  if (v >= 0 && sp.plus)
    s = "+" + s;
  else if (v >= 0 && sp.space)
    s = " " + s;
  return s;
}

std::string FormatFloat(double v, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string s;
  switch (sp.verb) {
    case 'f':
    case 'F':
      s = fmt::format("{:.{}f}", v, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'e':
      s = fmt::format("{:.{}e}", v, sp.prec < 0 ? 6 : sp.prec);
      break;
    default:
      s = FormatFloatG(v, sp.prec);
  }
  if (sp.plus && v >= 0) s = "+" + s;
  return s;
}

void FormatOne(std::string& out, const FmtArg& a, const Spec& sp, std::vector<Error>* causes);

std::string Value(const FmtArg& a, const Spec& sp, std::vector<Error>* causes) {
  using K = FmtArg::Kind;
  char verb = sp.verb;
  switch (a.kind()) {
    case K::Bool:
      return a.boolean() ? "true" : "false";
    case K::Int:
      if (verb == 'x' || verb == 'X') {
        int64_t v = a.int_value();
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        std::string h = verb == 'x' ? fmt::format("{:x}", mag) : fmt::format("{:X}", mag);
        return (v < 0 ? "-" : "") + h;
      }
      if (verb == 'c') {
        std::string s;
        utf8::Append(s, static_cast<char32_t>(a.int_value()));
        return s;
      }
      if (verb == 'q') {
        std::string s;
        utf8::Append(s, static_cast<char32_t>(a.int_value()));
        return "'" + s + "'";
      }
      if (verb == 'f' || verb == 'e' || verb == 'g') return FormatFloat(static_cast<double>(a.int_value()), sp);
      return SignedInt(a.int_value(), sp);
    case K::Uint:
      if (verb == 'x') return fmt::format("{:x}", a.uint_value());
      if (verb == 'X') return fmt::format("{:X}", a.uint_value());
      if (verb == 'f' || verb == 'e' || verb == 'g') return FormatFloat(static_cast<double>(a.uint_value()), sp);
      return (sp.plus ? "+" : "") + std::to_string(a.uint_value());
    case K::Double:
      return FormatFloat(a.double_value(), sp);
    case K::String: {
      std::string s = a.text();
      if (sp.prec >= 0 && (verb == 's' || verb == 'v')) {
        // precision cuts a text to that many characters
        size_t i = 0, n = 0;
        while (i < s.size() && n < static_cast<size_t>(sp.prec)) {
          size_t sz;
          utf8::Decode(s, i, &sz);
          i += sz;
          ++n;
        }
        s.resize(i);
      }
      if (verb == 'q') return Quote(s);
      if (verb == 'x' || verb == 'X') return Hex(s, verb == 'X');
      return s;
    }
    case K::Error:
      if (verb == 'w' && causes) causes->push_back(*a.error());
      if (verb == 'q') return Quote(a.text());
      return a.text();
    case K::NilError:
      if (verb == 'w') return "%!w(<nil>)";
      return "<nil>";
    case K::List: {
      std::string s = "[";
      Spec inner = sp;
      inner.width = -1;
      for (size_t i = 0; i < a.items().size(); ++i) {
        if (i) s += ' ';
        FormatOne(s, a.items()[i], inner, causes);
      }
      return s + "]";
    }
    case K::Map: {
      std::string s = "map[";
      Spec inner = sp;
      inner.width = -1;
      for (size_t i = 0; i + 1 < a.items().size(); i += 2) {
        if (i) s += ' ';
        FormatOne(s, a.items()[i], inner, causes);
        s += ':';
        FormatOne(s, a.items()[i + 1], inner, causes);
      }
      return s + "]";
    }
  }
  return "";
}

void FormatOne(std::string& out, const FmtArg& a, const Spec& sp, std::vector<Error>* causes) {
  using K = FmtArg::Kind;
  bool numeric = a.kind() == K::Int || a.kind() == K::Uint || a.kind() == K::Double;
  out += Pad(Value(a, sp, causes), sp, numeric);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t sz;
    char32_t r = utf8::Decode(s, i, &sz);
    if (r == utf8::kRuneError && sz == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += sz;
      continue;
    }
    i += sz;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintable(r)) {
      utf8::Append(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += '"';
  return out;
}

std::string FormatFloatG(double v, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Decimal digits and exponent, either shortest or rounded to prec significant digits.
  char buf[64];
  std::to_chars_result r;
  if (prec < 0) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    if (prec == 0) prec = 1;
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, prec - 1);
  }
  std::string sci(buf, r.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int nd = static_cast<int>(digits.size());
  int eprec = prec < 0 ? 6 : prec;
  if (prec >= 0 && eprec > nd && nd >= exp + 1) eprec = nd;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(-exp - 1, '0') + digits;
  } else if (nd <= exp + 1) {
    out += digits + std::string(exp + 1 - nd, '0');
  } else {
    out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return out;
}

std::string FormatArgs(std::string_view f, const std::vector<FmtArg>& args, std::vector<Error>* causes) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    size_t j = i + 1;
    for (; j < f.size(); ++j) {
      char fl = f[j];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '0')
        sp.zero = true;
      else if (fl == '#')
        sp.sharp = true;
      else
        break;
    }
    if (j < f.size() && f[j] == '*') {
      if (argi < args.size()) sp.width = static_cast<int>(args[argi++].int_value());
      if (sp.width < 0) {
        sp.minus = true;
        sp.width = -sp.width;
      }
      ++j;
    } else {
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[j] - '0');
        ++j;
      }
    }
    if (j < f.size() && f[j] == '.') {
      ++j;
      sp.prec = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        sp.prec = sp.prec * 10 + (f[j] - '0');
        ++j;
      }
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[j];
    i = j;
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[argi++], sp, causes);
  }
  return out;
}

}  // namespace varnox
