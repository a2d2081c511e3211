// `scan <path> [--strict]`: credentials written into a tree, printed masked. The store is
// not touched.
#include <cstdio>
#include <set>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/contain/secret_scan.h"

namespace varnox::cli {

Status cmdScan(const Words& words) {
  if (words.empty()) return Fail("usage: varnox scan <path> [--strict]");
  bool strict = false;
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i] == "--strict") strict = true;
  auto found = vault::ScanPath(words[0]);
  if (!found) return Fail(found.error());
  std::set<std::string> paths;
  for (const auto& f : *found) {
    Fprintf(stdout, "HIGH  %s:%d  %s  %s\n", f.Path, static_cast<int64_t>(f.Line), f.Rule, f.Preview);
    paths.insert(f.Path);
  }
  Fprintf(stdout, "findings=%d secret_paths=%d\n", static_cast<int64_t>(found->size()),
          static_cast<int64_t>(paths.size()));
  if (strict && !found->empty())
    return Fail(Sprintf("scan: strict 模式发现 %d 处", static_cast<int64_t>(found->size())));
  return Ok();
}

}  // namespace varnox::cli
