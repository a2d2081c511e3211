#include "agentconf/yaml_edit.h"

#include "agentconf/unquote.h"
#include "base/strfmt.h"
#include "base/strutil.h"

namespace varnox::agentconf {
namespace {

int indentOf(std::string_view line) {
  int n = 0;
  while (size_t(n) < line.size() && line[size_t(n)] == ' ') ++n;
  return n;
}

bool isBlank(std::string_view line) { return TrimSpace(line).empty(); }
bool isComment(std::string_view line) { return TrimSpace(line).starts_with("#"); }

// Where the comment " #…" begins in the text after a key's colon, or npos. A value that opens
// with a quote is skipped first, so a "#" inside a quoted scalar is never taken for a comment.
size_t commentStart(std::string_view after) {
  size_t from = 0;
  size_t v = 0;
  while (v < after.size() && (after[v] == ' ' || after[v] == '\t')) ++v;
  if (v < after.size() && (after[v] == '"' || after[v] == '\'')) {
    char q = after[v];
    size_t i = v + 1;
    for (; i < after.size(); ++i) {
      if (q == '"' && after[i] == '\\') {
        ++i;
        continue;
      }
      if (after[i] == q) {
        if (q == '\'' && i + 1 < after.size() && after[i + 1] == '\'') {
          ++i;
          continue;
        }
        break;
      }
    }
    if (i < after.size()) from = i + 1;
  }
  return after.find(" #", from);
}

std::string spaces(int n) { return std::string(size_t(n < 0 ? 0 : n), ' '); }

// The text after the first ":" of the trimmed line, or none.
std::pair<std::string_view, bool> afterColon(std::string_view trimmed) {
  size_t c = trimmed.find(':');
  if (c == std::string_view::npos) return {{}, false};
  return {trimmed.substr(c + 1), true};
}

// The inline value of a key line: the text after the colon, comment cut, trimmed.
std::string_view inlineValue(std::string_view line) {
  auto [after, ok] = afterColon(TrimSpace(line));
  if (!ok) return {};
  size_t c = commentStart(after);
  if (c != std::string_view::npos) after = after.substr(0, c);
  return TrimSpace(after);
}

}  // namespace

Lines yamlSplit(std::string_view text) { return tomlSplit(text); }

std::string yamlQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  out += '"';
  return out;
}

std::pair<std::string, bool> yamlKeyName(std::string_view trimmed) {
  size_t c = trimmed.find(':');
  if (c == std::string_view::npos) return {"", false};
  std::string_view k = TrimSpace(trimmed.substr(0, c));
  while (!k.empty() && (k.front() == '"' || k.front() == '\'')) k.remove_prefix(1);
  while (!k.empty() && (k.back() == '"' || k.back() == '\'')) k.remove_suffix(1);
  if (k.empty()) return {"", false};
  return {std::string(k), true};
}

yamlKeyAt yamlFindKey(const Lines& lines, size_t start, size_t end, std::string_view key) {
  yamlKeyAt best;
  for (size_t i = start; i < end && i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (isBlank(l) || isComment(l)) continue;
    auto [k, ok] = yamlKeyName(TrimSpace(l));
    if (!ok || k != key) continue;
    int ind = indentOf(l);
    if (best.index < 0 || ind < best.indent) best = {long(i), ind};
  }
  return best;
}

size_t yamlBlockEnd(const Lines& lines, size_t start, size_t end, int n) {
  for (size_t i = start; i < end && i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (isBlank(l) || isComment(l)) continue;
    if (indentOf(l) <= n) return i;
  }
  return end < lines.size() ? end : lines.size();
}

yamlPathAt yamlFindPath(const Lines& lines, const YamlPath& path) {
  yamlPathAt at;
  if (path.empty()) return at;
  size_t start = 0, end = lines.size();
  for (const auto& key : path) {
    auto k = yamlFindKey(lines, start, end, key);
    if (k.index < 0) return {};
    at.index = size_t(k.index);
    at.indent = k.indent;
    start = at.index + 1;
    end = yamlBlockEnd(lines, start, end, k.indent);
  }
  at.blockEnd = yamlBlockEnd(lines, at.index + 1, lines.size(), at.indent);
  at.found = true;
  return at;
}

Lines yamlSetRecQ(Lines lines, size_t start, size_t end, const YamlPath& path, std::string_view value, int indent,
                  bool quote) {
  std::string v = quote ? yamlQuote(value) : std::string(value);
  for (size_t p = 0; p < path.size(); ++p) {
    auto k = yamlFindKey(lines, start, end, path[p]);
    if (k.index < 0) {
      Lines add;
      for (size_t q = p; q < path.size(); ++q) {
        if (q + 1 < path.size()) {
          add.push_back(spaces(indent) + path[q] + ":");
          indent += 2;
        } else {
          add.push_back(spaces(indent) + path[q] + ": " + v);
        }
      }
      lines.insert(lines.begin() + long(end), add.begin(), add.end());
      return lines;
    }
    if (p + 1 == path.size()) {
      lines[size_t(k.index)] = yamlReplaceValueQ(lines[size_t(k.index)], v);
      return lines;
    }
    start = size_t(k.index) + 1;
    end = yamlBlockEnd(lines, start, end, k.indent);
    indent = k.indent + 2;
  }
  return lines;
}

std::string yamlReplaceValueQ(std::string_view line, std::string_view value) {
  std::string_view t = TrimSpace(line);
  size_t c = t.find(':');
  if (c == std::string_view::npos) return std::string(line);
  size_t lead = 0;
  while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
  std::string out(line.substr(0, lead));
  out += t.substr(0, c);
  out += ": ";
  out += value;
  std::string_view after = t.substr(c + 1);
  size_t h = commentStart(after);
  if (h != std::string_view::npos) {
    out += ' ';
    out += TrimSpace(after.substr(h));
  }
  return out;
}

Lines yamlEnsurePath(Lines lines, const YamlPath& path) {
  size_t start = 0, end = lines.size();
  int indent = 0;
  for (const auto& key : path) {
    auto k = yamlFindKey(lines, start, end, key);
    size_t at;
    if (k.index >= 0) {
      at = size_t(k.index);
      indent = k.indent;
    } else {
      at = end;
      lines.insert(lines.begin() + long(at), spaces(indent) + key + ":");
      ++end;
    }
    start = at + 1;
    end = yamlBlockEnd(lines, start, end, indent);
    indent += 2;
  }
  return lines;
}

Lines yamlCopyBlock(Lines lines, const YamlPath& source, const YamlPath& destination) {
  if (destination.empty()) return lines;
  auto src = yamlFindPath(lines, source);
  if (!src.found || src.blockEnd <= src.index + 1) return lines;
  Lines body(lines.begin() + long(src.index) + 1, lines.begin() + long(src.blockEnd));
  // Blank lines carry no indentation: the base is the body's first line with content.
  int base = indentOf(body.front());
  for (const auto& l : body)
    if (!isBlank(l)) {
      base = indentOf(l);
      break;
    }

  YamlPath parent(destination.begin(), destination.end() - 1);
  lines = yamlEnsurePath(std::move(lines), parent);
  yamlPathAt par;
  if (parent.empty()) {
    par = {0, -2, lines.size(), true};
  } else {
    par = yamlFindPath(lines, parent);
    if (!par.found) return lines;
  }
  int p = par.indent;
  Lines block{spaces(p + 2) + destination.back() + ":"};
  for (const auto& l : body) {
    if (isBlank(l)) {
      block.push_back(l);
      continue;
    }
    int j = indentOf(l);
    block.push_back(spaces(j + (p + 4 - base)) + l.substr(size_t(j)));
  }

  auto dst = yamlFindPath(lines, destination);
  if (dst.found) {
    lines.erase(lines.begin() + long(dst.index), lines.begin() + long(dst.blockEnd));
    lines.insert(lines.begin() + long(dst.index), block.begin(), block.end());
  } else {
    lines.insert(lines.begin() + long(par.blockEnd), block.begin(), block.end());
  }
  return lines;
}

std::string yamlGetScalar(const Lines& lines, const YamlPath& path) {
  auto at = yamlFindPath(lines, path);
  if (!at.found) return "";
  std::string_view v = inlineValue(lines[at.index]);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    if (auto u = unquoteDouble(v)) return *u;
    return std::string(v);
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  return std::string(v);
}

std::vector<std::string> yamlKeysUnder(const Lines& lines, const YamlPath& path) {
  std::vector<std::string> out;
  auto at = yamlFindPath(lines, path);
  if (!at.found) return out;
  for (size_t i = at.index + 1; i < at.blockEnd; ++i) {
    const auto& l = lines[i];
    if (isBlank(l) || isComment(l) || indentOf(l) != at.indent + 2) continue;
    auto [k, ok] = yamlKeyName(TrimSpace(l));
    if (ok) out.push_back(std::move(k));
  }
  return out;
}

std::string yamlFirstKeyUnder(const Lines& lines, const YamlPath& path) {
  auto keys = yamlKeysUnder(lines, path);
  return keys.empty() ? "" : keys.front();
}

varnox::Status yamlCheckIndent(const Lines& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& l = lines[i];
    if (isBlank(l) || isComment(l) || indentOf(l) != 0) continue;
    if (!yamlKeyName(TrimSpace(l)).second || !inlineValue(l).empty()) continue;
    size_t j = i + 1;
    while (j < lines.size() && (isBlank(lines[j]) || isComment(lines[j]))) ++j;
    if (j >= lines.size()) return Ok();
    int n = indentOf(lines[j]);
    if (n == 0) continue;
    if (n != 2)
      return Fail(Sprintf(
          "agentconf: 这份 YAML 的第一层缩进是 %d 个空格（第 %d 行），Varnox 只改两空格缩进的文件，不改它", n, j + 1));
    return Ok();
  }
  return Ok();
}

Result<Lines> yamlOpenPath(Lines lines, const YamlPath& path) {
  size_t start = 0, end = lines.size();
  for (const auto& key : path) {
    auto k = yamlFindKey(lines, start, end, key);
    if (k.index < 0) return lines;
    std::string& line = lines[size_t(k.index)];
    std::string_view v = inlineValue(line);
    if (!v.empty()) {
      if (v != "{}" && v != "~" && v != "null")
        return Fail(Sprintf("agentconf: YAML 第 %d 行的 %s 已有行内值 %s，不能在它下面写键，Varnox 不改它", k.index + 1,
                            key, std::string(v)));
      std::string_view t = TrimSpace(line);
      size_t c = t.find(':');
      std::string_view after = t.substr(c + 1);
      size_t h = commentStart(after);
      std::string out = line.substr(0, size_t(t.data() - line.data()));
      out += t.substr(0, c + 1);
      if (h != std::string_view::npos) {
        out += ' ';
        out += TrimSpace(after.substr(h));
      }
      line = std::move(out);
    }
    start = size_t(k.index) + 1;
    end = yamlBlockEnd(lines, start, end, k.indent);
  }
  return lines;
}

}  // namespace varnox::agentconf
