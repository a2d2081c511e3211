#include "agentconf/json_edit.h"

#include <charconv>
#include <cstdint>

#include "base/json.h"
#include "base/strfmt.h"

namespace varnox::agentconf {
namespace {

bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipWS(std::string_view t, size_t i) {
  while (i < t.size() && isWS(t[i])) ++i;
  return i;
}

size_t skipBlanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
  return i;
}

// The run of spaces and tabs that begins the line holding position pos.
std::string_view lineIndent(std::string_view t, size_t pos) {
  size_t start = pos;
  while (start > 0 && t[start - 1] != '\n') --start;
  return t.substr(start, skipBlanks(t, start) - start);
}

// Going back from pos over white space: the position right after the last other byte.
size_t backOverWS(std::string_view t, size_t pos) {
  while (pos > 0 && isWS(t[pos - 1])) --pos;
  return pos;
}

std::string joinPath(const JsonPath& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i];
  }
  return out;
}

// The text of one decoded JSON string, through the standard reader.
Result<std::string> decodeString(std::string_view span) {
  try {
    auto v = nlohmann::json::parse(span.begin(), span.end());
    if (!v.is_string()) return Fail("not a JSON string");
    return v.get<std::string>();
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
}

// Raw JSON text compacted and indented as the standard encoder writes an embedded raw value at
// the given depth: two spaces per level, ": " after keys, empty containers kept as "{}" and
// "[]", literal tokens copied as they are, and <, >, & and U+2028/U+2029 escaped in strings.
std::string indentRaw(std::string_view raw, int depth) {
  std::string out;
  auto newline = [&](int d) {
    out += '\n';
    out.append(size_t(d) * 2, ' ');
  };
  bool needIndent = false;  // an opener was written; a newline is due unless it closes at once
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (isWS(c)) continue;
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    if (c == '"') {
      out += '"';
      for (++i; i < raw.size(); ++i) {
        unsigned char s = static_cast<unsigned char>(raw[i]);
        if (s == '\\' && i + 1 < raw.size()) {
          out += raw[i];
          out += raw[++i];
          continue;
        }
        if (s == '"') break;
        if (s == '<')
          out += "\\u003c";
        else if (s == '>')
          out += "\\u003e";
        else if (s == '&')
          out += "\\u0026";
        else if (s == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(raw[i + 2]) == 0xA8 || static_cast<unsigned char>(raw[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(raw[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else
          out += raw[i];
      }
      out += '"';
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        out += c;
        needIndent = true;
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;  // empty container
        } else {
          if (depth > 0) --depth;
          newline(depth);
        }
        out += c;
        break;
      case ',':
        out += ',';
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<size_t> jsonScanner::valueEnd() {
  pos = skipWS(text, pos);
  if (pos >= text.size()) return Fail("agentconf: JSON 意外结束");
  char c = text[pos];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inString = false;
    for (size_t i = pos; i < text.size(); ++i) {
      char b = text[i];
      if (inString) {
        if (b == '\\')
          ++i;
        else if (b == '"')
          inString = false;
        continue;
      }
      if (b == '"') {
        inString = true;
      } else if (b == '{' || b == '[') {
        ++depth;
      } else if (b == '}' || b == ']') {
        if (depth == 1) {
          pos = i + 1;
          return pos;
        }
        --depth;
      }
    }
    return Fail("agentconf: JSON 值未闭合");
  }
  if (c == '"') {
    for (size_t i = pos + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        pos = i + 1;
        return pos;
      }
    }
    return Fail("agentconf: JSON 字符串未闭合");
  }
  size_t i = pos;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !isWS(text[i])) ++i;
  if (i == pos) return Fail("agentconf: JSON 值无法解析");
  pos = i;
  return pos;
}

Result<jsonObject> jsonObjectMembers(std::string_view doc) {
  size_t i = skipWS(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return Fail("agentconf: 期望 JSON 对象");
  ++i;
  jsonObject obj;
  for (;;) {
    i = skipWS(doc, i);
    if (i >= doc.size()) return Fail("agentconf: JSON 对象未闭合");
    if (doc[i] == '}') {
      obj.close = i;
      return obj;
    }
    if (doc[i] != '"') return Fail("agentconf: JSON 键必须是字符串");
    jsonScanner ks{doc, i};
    auto keyEnd = ks.valueEnd();
    if (!keyEnd) return Fail(keyEnd.error());
    auto key = decodeString(doc.substr(i, *keyEnd - i));
    if (!key) return Fail(Errorf("agentconf: JSON 键解析失败: %w", key.error()));
    i = skipWS(doc, *keyEnd);
    if (i >= doc.size() || doc[i] != ':') return Fail("agentconf: JSON 成员缺冒号");
    i = skipBlanks(doc, i + 1);
    jsonMember m{std::move(*key), i, 0};
    jsonScanner vs{doc, i};
    auto valEnd = vs.valueEnd();
    if (!valEnd) return Fail(valEnd.error());
    m.ValEnd = *valEnd;
    obj.members.push_back(std::move(m));
    i = skipWS(doc, *valEnd);
    if (i < doc.size() && doc[i] == ',') {
      ++i;
      continue;
    }
    if (i < doc.size() && doc[i] == '}') {
      obj.close = i;
      return obj;
    }
    return Fail("agentconf: JSON 对象成员分隔异常");
  }
}

Result<jsonArray> jsonArrayExtent(std::string_view doc) {
  size_t i = skipWS(doc, 0);
  if (i >= doc.size() || doc[i] != '[') return Fail("agentconf: 期望 JSON 数组");
  ++i;
  jsonArray arr;
  for (;;) {
    i = skipWS(doc, i);
    if (i >= doc.size()) return Fail("agentconf: JSON 数组未闭合");
    if (doc[i] == ']') {
      arr.close = i;
      return arr;
    }
    jsonScanner s{doc, i};
    auto end = s.valueEnd();
    if (!end) return Fail(end.error());
    arr.elements.push_back({"", i, *end});
    i = skipWS(doc, *end);
    if (i < doc.size() && doc[i] == ',') {
      ++i;
      continue;
    }
    if (i < doc.size() && doc[i] == ']') {
      arr.close = i;
      return arr;
    }
    return Fail("agentconf: JSON 数组元素分隔异常");
  }
}

std::pair<size_t, bool> arrayIndex(std::string_view seg) {
  if (seg.empty() || seg[0] != '#') return {0, false};
  std::string_view num = seg.substr(1);
  bool neg = false;
  if (!num.empty() && (num[0] == '+' || num[0] == '-')) {
    neg = num[0] == '-';
    num.remove_prefix(1);
  }
  if (num.empty()) return {0, false};
  for (char c : num)
    if (c < '0' || c > '9') return {0, false};
  int64_t v = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return {0, false};
  if (neg && v != 0) return {0, false};
  return {static_cast<size_t>(v), true};
}

Result<std::string> jsonSetPathRaw(std::string_view doc, const JsonPath& path, std::string_view raw) {
  if (path.empty()) return std::string(doc);
  const std::string& seg = path[0];
  JsonPath rest(path.begin() + 1, path.end());
  auto splice = [&](size_t a, size_t b) -> Result<std::string> {
    std::string inner;
    if (rest.empty()) {
      inner = raw;
    } else {
      auto sub = jsonSetPathRaw(doc.substr(a, b - a), rest, raw);
      if (!sub) return Fail(sub.error());
      inner = std::move(*sub);
    }
    std::string out(doc.substr(0, a));
    out += inner;
    out += doc.substr(b);
    return out;
  };

  if (auto [n, isIndex] = arrayIndex(seg); isIndex) {
    auto arr = jsonArrayExtent(doc);
    if (!arr) return Fail(arr.error());
    if (n >= arr->elements.size())
      return Fail(Sprintf("agentconf: 数组下标越界: #%d（共 %d 项）", n, arr->elements.size()));
    const auto& e = arr->elements[n];
    return splice(e.ValStart, e.ValEnd);
  }

  auto obj = jsonObjectMembers(doc);
  if (!obj) return Fail(obj.error());
  for (const auto& m : obj->members)
    if (m.Key == seg) return splice(m.ValStart, m.ValEnd);
  if (rest.empty()) return jsonInsertMember(doc, obj->close, obj->members, seg, raw);
  // Missing levels are objects; an element of an array that does not exist is out of range
  // (it would otherwise become an object key "#N" that no path reads back).
  for (const auto& r : rest)
    if (auto [n, isIndex] = arrayIndex(r); isIndex)
      return Fail(Sprintf("agentconf: 数组下标越界: #%d（共 %d 项）", n, 0));
  auto nested = jsonMarshalNested(rest, raw);
  if (!nested) return Fail(nested.error());
  return jsonInsertMember(doc, obj->close, obj->members, seg, *nested);
}

Result<std::string> jsonInsertMember(std::string_view text, size_t close, const std::vector<jsonMember>& members,
                                     std::string_view key, std::string_view raw) {
  size_t point = backOverWS(text, close);
  std::string_view indent;
  if (!members.empty()) {
    // A member's value span begins on the line of its colon.
    indent = lineIndent(text, members.back().ValStart);
  } else {
    indent = lineIndent(text, close);
  }
  std::string out(text.substr(0, point));
  // A comma already standing after the last member is reused.
  if (!members.empty() && !(point > 0 && text[point - 1] == ',')) out += ',';
  out += '\n';
  out += indent;
  out += JsonQuote(key);
  out += ": ";
  out += jsonShiftLines(raw, indent);
  out += text.substr(point);
  return out;
}

Result<std::string> jsonAppendArrayElement(std::string_view doc, std::string_view key, std::string_view raw) {
  auto obj = jsonObjectMembers(doc);
  if (!obj) return Fail(obj.error());
  for (const auto& m : obj->members) {
    if (m.Key != key) continue;
    std::string_view span = doc.substr(m.ValStart, m.ValEnd - m.ValStart);
    auto arr = jsonArrayExtent(span);
    if (!arr) return Fail(arr.error());
    if (arr->elements.empty()) {
      std::string out(doc.substr(0, m.ValStart));
      out += '[';
      out += raw;
      out += ']';
      out += doc.substr(m.ValEnd);
      return out;
    }
    size_t lastStart = m.ValStart + arr->elements.back().ValStart;
    std::string_view indent = lineIndent(doc, lastStart);
    size_t point = backOverWS(doc, m.ValStart + arr->close);
    std::string out(doc.substr(0, point));
    // A comma already standing after the last element is reused.
    if (doc[point - 1] != ',') out += ',';
    out += '\n';
    out += indent;
    out += jsonShiftLines(raw, indent);
    out += doc.substr(point);
    return out;
  }
  std::string value = "[" + std::string(raw) + "]";
  return jsonInsertMember(doc, obj->close, obj->members, key, value);
}

Result<std::string> jsonMarshalNested(const JsonPath& path, std::string_view raw) {
  if (path.empty()) return Fail("agentconf: JSON 路径为空");
  // The reader stops at a NUL byte, so text after one would pass unchecked.
  if (raw.find('\0') != std::string_view::npos || !nlohmann::json::accept(raw.begin(), raw.end()))
    return Fail("agentconf: JSON 值无法编码（不是合法 JSON）");
  std::string out;
  int depth = 0;
  for (const auto& seg : path) {
    out += "{\n";
    out.append(size_t(depth + 1) * 2, ' ');
    out += JsonQuote(seg);
    out += ": ";
    ++depth;
  }
  out += indentRaw(raw, depth);
  for (int d = depth - 1; d >= 0; --d) {
    out += '\n';
    out.append(size_t(d) * 2, ' ');
    out += '}';
  }
  return out;
}

std::string jsonShiftLines(std::string_view raw, std::string_view indent) {
  if (raw.find('\n') == std::string_view::npos) return std::string(raw);
  std::string out;
  for (char c : raw) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

Result<std::string> jsonSetPath(std::string_view doc, const JsonPath& path, std::string_view value) {
  if (path.empty()) return std::string(doc);
  return jsonSetPathRaw(doc, path, JsonQuote(value));
}

std::string jsonTopString(std::string_view doc, std::string_view key) {
  try {
    auto v = nlohmann::json::parse(doc.begin(), doc.end());
    if (!v.is_object()) return "";
    auto it = v.find(std::string(key));
    if (it == v.end() || !it->is_string()) return "";
    return it->get<std::string>();
  } catch (const std::exception&) {
    return "";
  }
}

std::string jsonGetStringPath(std::string_view doc, const JsonPath& path) {
  std::string_view cur = doc;
  for (const auto& seg : path) {
    if (auto [n, isIndex] = arrayIndex(seg); isIndex) {
      auto arr = jsonArrayExtent(cur);
      if (!arr || n >= arr->elements.size()) return "";
      const auto& e = arr->elements[n];
      cur = cur.substr(e.ValStart, e.ValEnd - e.ValStart);
      continue;
    }
    auto obj = jsonObjectMembers(cur);
    if (!obj) return "";
    const jsonMember* found = nullptr;
    for (const auto& m : obj->members)
      if (m.Key == seg) {
        found = &m;
        break;
      }
    if (!found) return "";
    cur = cur.substr(found->ValStart, found->ValEnd - found->ValStart);
  }
  auto s = decodeString(cur);
  return s ? *s : "";
}

Result<std::vector<jsonMember>> jsonArrayAt(std::string_view doc, const JsonPath& path) {
  size_t base = 0;
  std::string_view cur = doc;
  for (const auto& seg : path) {
    auto obj = jsonObjectMembers(cur);
    if (!obj) return Fail(obj.error());
    const jsonMember* found = nullptr;
    for (const auto& m : obj->members)
      if (m.Key == seg) {
        found = &m;
        break;
      }
    if (!found) return Fail(Sprintf("agentconf: 配置里没有 %s", joinPath(path)));
    base += found->ValStart;
    cur = cur.substr(found->ValStart, found->ValEnd - found->ValStart);
  }
  auto arr = jsonArrayExtent(cur);
  if (!arr) return Fail(arr.error());
  std::vector<jsonMember> out = std::move(arr->elements);
  for (auto& e : out) {
    e.ValStart += base;
    e.ValEnd += base;
  }
  return out;
}

}  // namespace varnox::agentconf
