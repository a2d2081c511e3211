// `backup now|restore <vxbk> <dest>`: an encrypted backup of the home, or one unpacked into
// a folder (never over the live home).
#include <cstdio>

#include "base/filepath.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/home/backup.h"

namespace varnox::cli {

Status cmdBackup(const Words& words) {
  auto p = paths();
  if (!p) return Fail(p.error());
  if (words.empty()) return Fail("usage: varnox backup now|restore <vxbk> <dest>");
  if (words[0] == "now") {
    if (auto st = vault::AutoBackup(*p); !st) return st;
    Fprintf(stdout, "encrypted backup written to %s\n", filepath::Join({p->Root, "backups"}));
    return Ok();
  }
  if (words[0] == "restore") {
    if (words.size() < 3) return Fail("usage: varnox backup restore <vxbk> <dest>");
    if (auto st = vault::OpenBackup(*p, words[1], words[2]); !st) return st;
    Fprintf(stdout, "restored to %s\n", words[2]);
    return Ok();
  }
  return Fail("backup: 未知子命令");
}

}  // namespace varnox::cli
