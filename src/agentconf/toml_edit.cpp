#include "agentconf/toml_edit.h"

#include "agentconf/unquote.h"
#include "base/strutil.h"
#include "base/utf8.h"

namespace varnox::agentconf {
namespace {

std::string_view trimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

bool isBareKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Lines tomlSplit(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t += text[i];
  }
  Lines lines;
  size_t start = 0;
  for (;;) {
    size_t nl = t.find('\n', start);
    if (nl == std::string::npos) {
      if (start < t.size()) lines.push_back(t.substr(start));
      break;
    }
    lines.push_back(t.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::string tomlJoin(const Lines& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

std::string tomlQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          // DEL too: TOML allows no control character in a basic string.
          if (c < 0x20 || c == 0x7F) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t sz;
    char32_t r = utf8::Decode(s, i, &sz);
    if (r == utf8::kRuneError && sz == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.substr(i, sz));
    i += sz;
  }
  out += '"';
  return out;
}

bool tomlIsHeader(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return !t.empty() && t.front() == '[' && t.back() == ']';
}

bool tomlTopKeyMatch(std::string_view line, std::string_view key) {
  std::string_view t = TrimSpace(line);
  if (t.starts_with("#") || !t.starts_with(key)) return false;
  return trimLeftBlanks(t.substr(key.size())).starts_with("=");
}

std::string tomlTopString(const Lines& lines, std::string_view key) {
  for (const auto& line : lines) {
    if (tomlIsHeader(line)) return "";
    if (!tomlTopKeyMatch(line, key)) continue;
    std::string_view rest = TrimSpace(TrimSpace(line).substr(key.size()));
    rest = TrimSpace(rest.substr(1));  // past "="
    if (rest.empty()) return "";
    if (rest.front() == '"') {
      if (auto u = unquoteDouble(rest)) return *u;
    }
    return std::string(rest);
  }
  return "";
}

std::string tomlTableKey(std::string_view parent, std::string_view last) {
  std::string out(parent);
  out += '.';
  out += isBareKey(last) ? std::string(last) : tomlQuote(last);
  return out;
}

Lines tomlSetTopLevel(Lines lines, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + " = " + tomlQuote(value);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (tomlIsHeader(lines[i])) {
      lines.insert(lines.begin() + long(i), std::move(line));
      return lines;
    }
    if (tomlTopKeyMatch(lines[i], key)) {
      lines[i] = std::move(line);
      return lines;
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

Lines tomlSetTable(Lines lines, std::string_view parent, std::string_view last, const std::vector<tomlEntry>& entries) {
  std::string header = "[" + tomlTableKey(parent, last) + "]";
  Lines block{header};
  for (const auto& e : entries) block.push_back(e.Key + " = " + (e.Raw ? e.Value : tomlQuote(e.Value)));

  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i)
    if (TrimSpace(lines[i]) == header) {
      at = i;
      break;
    }
  if (at == lines.size()) {
    if (!lines.empty()) lines.emplace_back();
    lines.insert(lines.end(), block.begin(), block.end());
    return lines;
  }
  size_t end = at + 1;
  while (end < lines.size() && !tomlIsHeader(lines[end])) ++end;
  lines.erase(lines.begin() + long(at), lines.begin() + long(end));
  lines.insert(lines.begin() + long(at), block.begin(), block.end());
  return lines;
}

}  // namespace varnox::agentconf
