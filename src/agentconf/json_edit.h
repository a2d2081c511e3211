// The format-preserving JSON editor the configuration writers use on agents' JSON and JSONC
// files. It never parses a document into a tree: it scans for the byte spans of members and
// elements, replaces a value's span or inserts text at a computed point, and copies every
// other byte unchanged (what it keeps and may change: EDITORS.md). Pure functions; every
// error text begins "agentconf: ".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnox::agentconf {

// One member of an object, or one element of an array (Key empty). [ValStart, ValEnd) is the
// value's span: for a member it begins right after the colon and the blanks after it on the
// key's line; for an element at its first byte.
struct jsonMember {
  std::string Key;
  size_t ValStart = 0;
  size_t ValEnd = 0;
};

struct jsonScanner {
  std::string_view text;
  size_t pos = 0;
  // The position after the value at (or after white space from) pos; pos ends there.
  Result<size_t> valueEnd();
};

using JsonPath = std::vector<std::string>;

struct jsonObject {
  std::vector<jsonMember> members;
  size_t close = 0;  // position of the closing brace
};
struct jsonArray {
  size_t close = 0;  // position of the closing bracket
  std::vector<jsonMember> elements;
};

Result<jsonObject> jsonObjectMembers(std::string_view doc);
Result<jsonArray> jsonArrayExtent(std::string_view doc);

// "#N" (N a non-negative decimal, "+" allowed) addresses element N of an array.
std::pair<size_t, bool> arrayIndex(std::string_view segment);

// Sets the value at path to the string value (encoded by the standard encoder).
Result<std::string> jsonSetPath(std::string_view doc, const JsonPath& path, std::string_view value);
// Sets the value at path to raw, JSON text already encoded; missing keys are inserted.
Result<std::string> jsonSetPathRaw(std::string_view doc, const JsonPath& path, std::string_view raw);
// Inserts "key": raw as the object's last member (close: position of its closing brace).
Result<std::string> jsonInsertMember(std::string_view text, size_t close, const std::vector<jsonMember>& members,
                                     std::string_view key, std::string_view raw);
// Appends raw to the array under the top-level key, adding the member when it is missing.
Result<std::string> jsonAppendArrayElement(std::string_view doc, std::string_view key, std::string_view raw);
// {"path[0]": {"path[1]": ... raw}} written with two spaces per level, raw re-indented.
Result<std::string> jsonMarshalNested(const JsonPath& path, std::string_view raw);
// raw with every line after the first prefixed by indent (unchanged without a line feed).
std::string jsonShiftLines(std::string_view raw, std::string_view indent);

// The top-level string member key of a strict JSON object; empty on any failure.
std::string jsonTopString(std::string_view doc, std::string_view key);
// The string at path, found with this editor's scanners; empty on any failure.
std::string jsonGetStringPath(std::string_view doc, const JsonPath& path);
// The elements of the array at path (keys only; empty path: the top-level array), with spans
// into doc. A missing key fails with "agentconf: 配置里没有 <path joined by .>".
Result<std::vector<jsonMember>> jsonArrayAt(std::string_view doc, const JsonPath& path);

}  // namespace varnox::agentconf
