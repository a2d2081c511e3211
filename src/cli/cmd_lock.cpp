// `lock <src> <project>`: ingest a source tree into the store.
#include <sys/stat.h>

#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/home/names.h"
#include "vault/store/ingest.h"

namespace varnox::cli {

Status cmdLock(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.size() < 2) return Fail("usage: varnox lock <src> <project>");
  const std::string& project = words[1];
  // Every later command would read such a name as one of its flags; a project that already
  // has one stays reachable through "--".
  if (project.starts_with("-")) {
    if (auto st = vault::ValidateProjectID(project); !st) return Fail(st.error());
    struct stat st;
    if (stat(vault::DefaultPaths().metaPath(project).c_str(), &st) != 0)
      return Fail(Sprintf("vault: 项目名无效：%q 以 - 开头（会被命令当作选项；已有项目可用 -- 指名）", project));
  }
  auto p = paths();
  if (!p) return Fail(p.error());
  Warnings warnings;
  auto meta = vault::Lock(*p, words[0], project, &warnings);
  PrintWarnings(warnings);
  if (!meta) return Fail(meta.error());
  Fprintf(stdout, "locked %s  files=%d secrets=%d modules=%v vault_hash=%s\n", meta->ID, meta->FileCount,
          static_cast<int64_t>(meta->SecretPaths.size()), meta->Modules, meta->VaultHash.substr(0, 16));
  return Ok();
}

}  // namespace varnox::cli
