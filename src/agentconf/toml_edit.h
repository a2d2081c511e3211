// The line-based TOML editor of the codex and kimi writers and of ModelFromConfig. It does not
// parse TOML: it works on the file as a list of lines, recognises table headers and top-level
// assignments by simple textual rules and replaces or inserts whole lines (what it keeps and
// may change: EDITORS.md). Pure functions that never fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnox::agentconf {

using Lines = std::vector<std::string>;

// One line of a table to write: Key = Value, the value quoted unless Raw.
struct tomlEntry {
  std::string Key;
  std::string Value;
  bool Raw = false;
};

// CR LF -> LF, split at LF, the empty piece after a final line feed dropped.
Lines tomlSplit(std::string_view text);
// The lines joined with line feeds and ended with one; no lines: empty.
std::string tomlJoin(const Lines& lines);
// A TOML basic string, quotes included.
std::string tomlQuote(std::string_view s);
// The trimmed line begins with "[" and ends with "]".
bool tomlIsHeader(std::string_view line);
// The line assigns key (bare, not commented out).
bool tomlTopKeyMatch(std::string_view line, std::string_view key);
// The value of the top-level key (double-quoted values unquoted), or empty.
std::string tomlTopString(const Lines& lines, std::string_view key);
// The text between the brackets of the table parent.last.
std::string tomlTableKey(std::string_view parent, std::string_view last);
// key = "value" replacing the first top-level assignment of key, else inserted before the
// first header, else appended.
Lines tomlSetTopLevel(Lines lines, std::string_view key, std::string_view value);
// The table parent.last replaced whole by the entries (appended after an empty line when it is
// not there).
Lines tomlSetTable(Lines lines, std::string_view parent, std::string_view last, const std::vector<tomlEntry>& entries);

}  // namespace varnox::agentconf
