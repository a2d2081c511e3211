// `lock <src> <project>`: ingest a source tree into the store.
#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/store/ingest.h"

namespace varnox::cli {

Status cmdLock(const Words& words) {
  if (words.size() < 2) return Fail("usage: varnox lock <src> <project>");
  auto p = paths();
  if (!p) return Fail(p.error());
  auto meta = vault::Lock(*p, words[0], words[1]);
  if (!meta) return Fail(meta.error());
  Fprintf(stdout, "locked %s  files=%d secrets=%d modules=%v vault_hash=%s\n", meta->ID,
          meta->FileCount, static_cast<int64_t>(meta->SecretPaths.size()), meta->Modules,
          meta->VaultHash.substr(0, 16));
  return Ok();
}

}  // namespace varnox::cli
