// `status [project]`: one project's status map as JSON, or one line per stored project.
#include <cstdio>

#include "base/json.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/lifecycle/reaper.h"
#include "vault/session/status.h"
#include "vault/store/verify.h"

namespace varnox::cli {

Status cmdStatus(const Words& given) {
  Words words = DropEndOfFlags(given);
  auto p = paths();
  if (!p) return Fail(p.error());
  if (!words.empty()) {
    auto st = vault::ProjectStatus(*p, words[0]);
    if (!st) return Fail(st.error());
    Fprintf(stdout, "%s\n", WriteJson(*st, {.indent = true}));
    return Ok();
  }
  if (int cleaned = vault::SweepSessionResidue(*p); cleaned > 0)
    Fprintf(stdout, "# session-sweep cleaned=%d\n", cleaned);
  auto projects = vault::List(*p);
  if (!projects) return Fail(projects.error());
  if (projects->empty()) {
    Fprintf(stdout, "(no projects)\n");
    return Ok();
  }
  for (const auto& name : *projects) {
    auto st = vault::ProjectStatus(*p, name);
    if (!st) {
      Fprintf(stdout, "%s error: %s\n", name, st.error().message());
      continue;
    }
    std::vector<std::string> modules;
    for (const auto& m : (*st)["modules"]) modules.push_back(m.get<std::string>());
    Fprintf(stdout, "%-16s files=%v modules=%v session=%v\n", name, (*st)["file_count"].get<int64_t>(), modules,
            st->contains("session"));
  }
  return Ok();
}

}  // namespace varnox::cli
