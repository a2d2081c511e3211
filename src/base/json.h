// The JSON writer for the system's records and a reader that returns errors as values.
//
// Records keep their fields in declared (insertion) order; maps are written with their keys
// sorted (build them from std::map, or ask for sort_keys). Strings are escaped as the
// standard encoder does: ", \ and control characters; <, > and & as \u003c, \u003e, \u0026
// (html_escape); U+2028 and U+2029 escaped; invalid UTF-8 replaced by a raw U+FFFD.
// Integers are plain digits; floats take the shortest form that reads back the same.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace varnox {

using Json = nlohmann::ordered_json;

struct JsonStyle {
  bool indent = true;       // two spaces per level, no trailing newline; false: compact
  bool html_escape = true;  // <, >, & as \u escapes
  bool sort_keys = false;   // sort the keys of every object (canonical forms)
};

std::string WriteJson(const Json& value, JsonStyle style = {});
// Indented by two spaces, no trailing newline: meta.json, markers, manifests on disk.
inline std::string JsonRecord(const Json& value) { return WriteJson(value, {.indent = true}); }
// Compact: JSON inside sealed files.
inline std::string JsonCompact(const Json& value) { return WriteJson(value, {.indent = false}); }
// The quoted, escaped form of one text.
std::string JsonQuote(std::string_view s, bool html_escape = true);

// An object holding m's entries in m's (sorted) order, built in linear time: records with
// one entry per file (content hashes, Merkle leaves) grow with the project.
Json JsonStringMap(const std::map<std::string, std::string>& m);

// Parses text; objects keep their members in text order, a repeated key keeps its first
// place and its last value. Time grows as n log n with the number of members, not n².
// Failures carry area (e.g. "vault: ") and the reader's explanation.
Result<Json> ParseJson(std::string_view text, std::string_view area = "json: ");

}  // namespace varnox
