// Fuzzes the YAML editor: a set replaces one line or inserts one contiguous run, ensuring a
// path only inserts lines, opening a path only rewrites lines in place, and every reader
// returns without a crash.
#include <cstdlib>

#include "agentconf/fuzz_input.h"
#include "agentconf/yaml_edit.h"

using namespace varnox::agentconf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzzing::Split(data, size);
  Lines lines = yamlSplit(in.doc);
  YamlPath path = in.path.empty() ? YamlPath{"defaultModel"} : in.path;
  if (path.size() > 8) path.resize(8);
  (void)yamlGetScalar(lines, path);
  (void)yamlKeysUnder(lines, path);
  (void)yamlFirstKeyUnder(lines, path);
  (void)yamlCheckIndent(lines);

  Lines set = yamlSetRecQ(lines, 0, lines.size(), path, in.value, 0, true);
  auto c = fuzzing::ChangedRun(lines, set);
  bool replacedOne = c.removed <= 1 && c.added == c.removed;
  bool insertedRun = c.removed == 0 && c.added <= path.size();
  if (!replacedOne && !insertedRun) std::abort();

  Lines ensured = yamlEnsurePath(lines, path);
  auto e = fuzzing::ChangedRun(lines, ensured);
  if (e.removed != 0 || e.added > path.size()) std::abort();

  if (auto opened = yamlOpenPath(lines, path); opened && opened->size() != lines.size()) std::abort();

  YamlPath dest = {"custom_provider", "varnox", "models"};
  Lines copied = yamlCopyBlock(lines, path, dest);
  (void)yamlCopyBlock(copied, path, dest);
  return 0;
}
