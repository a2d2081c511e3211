// The indentation-based YAML editor of the minimax writer. It does not parse YAML: it treats
// the file as a list of lines, finds mapping keys by their text and their indentation (in
// spaces) and inserts or replaces whole lines, two spaces per new level (what it keeps and may
// change: EDITORS.md). Pure functions; only the two checks at the end can fail.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentconf/toml_edit.h"  // Lines
#include "base/error.h"

namespace varnox::agentconf {

using YamlPath = std::vector<std::string>;

// CR LF -> LF, split at LF, the empty piece after a final line feed dropped.
Lines yamlSplit(std::string_view text);
// A double-quoted scalar: line feed, quote and backslash escaped.
std::string yamlQuote(std::string_view s);
// The key of a trimmed line (text before the first ":", quotes trimmed); present = false when
// the line has none.
std::pair<std::string, bool> yamlKeyName(std::string_view trimmed);

struct yamlKeyAt {
  long index = -1;  // -1: not found
  int indent = 0;
};
// The least-indented line in [start, end) whose key is key (the first of equals).
yamlKeyAt yamlFindKey(const Lines& lines, size_t start, size_t end, std::string_view key);
// Where the block of a key line at indentation n ends, searching [start, end).
size_t yamlBlockEnd(const Lines& lines, size_t start, size_t end, int n);

struct yamlPathAt {
  size_t index = 0;
  int indent = 0;
  size_t blockEnd = 0;
  bool found = false;
};
yamlPathAt yamlFindPath(const Lines& lines, const YamlPath& path);

// Sets path (searched in [start, end)) to value, inserting the missing keys at the end of the
// range indented from indent by two spaces a level; quote passes value through yamlQuote.
Lines yamlSetRecQ(Lines lines, size_t start, size_t end, const YamlPath& path, std::string_view value, int indent,
                  bool quote);
// The key line with its value replaced (a trailing comment kept).
std::string yamlReplaceValueQ(std::string_view line, std::string_view value);
// Makes sure every key of path exists, nested.
Lines yamlEnsurePath(Lines lines, const YamlPath& path);
// Copies the block under source to destination, re-indented.
Lines yamlCopyBlock(Lines lines, const YamlPath& source, const YamlPath& destination);
// The scalar at path (quotes removed), or empty.
std::string yamlGetScalar(const Lines& lines, const YamlPath& path);
// The keys of the direct children (two spaces deeper) of path.
std::vector<std::string> yamlKeysUnder(const Lines& lines, const YamlPath& path);
std::string yamlFirstKeyUnder(const Lines& lines, const YamlPath& path);

// Refuses a file whose first nested level is not indented by exactly two spaces (new keys are
// always written two spaces deeper than their parent).
varnox::Status yamlCheckIndent(const Lines& lines);
// Turns every key of path that already stands in the file with an empty inline value ("{}",
// "~" or "null") into a block mapping; any other inline value on the path is refused.
Result<Lines> yamlOpenPath(Lines lines, const YamlPath& path);

}  // namespace varnox::agentconf
