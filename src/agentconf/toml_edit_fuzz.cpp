// Fuzzes the TOML editor: a top-level set changes one line (or inserts one), a table set
// replaces one contiguous run of lines with exactly the program's block, and nothing else
// moves.
#include <cstdlib>

#include "agentconf/fuzz_input.h"
#include "agentconf/toml_edit.h"
#include "base/strutil.h"

using namespace varnox::agentconf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzzing::Split(data, size);
  Lines lines = tomlSplit(in.doc);
  std::string key = in.path.empty() ? "model" : in.path[0];
  (void)tomlTopString(lines, key);

  Lines top = tomlSetTopLevel(lines, key, in.value);
  auto c = fuzzing::ChangedRun(lines, top);
  if (c.removed > 1 || c.added > 1 || c.added < c.removed) std::abort();

  std::string parent = in.path.size() > 1 ? in.path[1] : "model_providers";
  std::vector<tomlEntry> entries = {{"name", in.value, false}, {"raw", "131072", true}};
  Lines table = tomlSetTable(lines, parent, key, entries);
  Lines block = {"[" + tomlTableKey(parent, key) + "]", "name = " + tomlQuote(in.value), "raw = 131072"};
  // The block stands where the old table was, or after the file and one empty line.
  bool appended = false;
  if (table.size() >= block.size() && Lines(table.end() - long(block.size()), table.end()) == block) {
    Lines want = lines;
    if (!want.empty()) want.emplace_back();
    want.insert(want.end(), block.begin(), block.end());
    appended = want == table;
  }
  if (!appended) {
    size_t at = 0;
    while (at < lines.size() && varnox::TrimSpace(lines[at]) != block[0]) ++at;
    size_t end = at + 1;
    while (end < lines.size() && !tomlIsHeader(lines[end])) ++end;
    if (at >= lines.size() || !fuzzing::SplicedFrom(lines, table, at, end, block)) std::abort();
  }
  return 0;
}
