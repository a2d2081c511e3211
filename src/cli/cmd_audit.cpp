// `audit backfill-anchors`: anchors for the chained audit streams that older versions left
// without one.
#include <sys/stat.h>

#include <cstdio>

#include "audit/audit.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "cli/commands.h"

namespace varnox::cli {

Status cmdAudit(const Words& words) {
  if (words.empty() || words[0] != "backfill-anchors")
    return Fail("usage: varnox audit backfill-anchors（给旧版无锚点但有哈希链的审计流补当前锚点）");
  auto p = paths();
  if (!p) return Fail(p.error());
  int count = 0;
  for (const char* name :
       {"app.jsonl", "vault.jsonl", "control.jsonl", "gateway.jsonl", "read.jsonl", "agent.jsonl", "sandbox.jsonl"}) {
    std::string stream = filepath::Join({p->Audit, name});
    struct stat st;
    if (stat(stream.c_str(), &st) != 0) continue;
    auto anchor = audit::ReadAnchor(stream);
    if (!anchor || *anchor) continue;
    if (!audit::HasChainLine(stream)) continue;
    if (auto s = audit::RefreshAnchor(stream); !s) return Fail(Errorf("audit: %s 锚点回填失败: %w", name, s.error()));
    Fprintf(stdout, "anchored %s\n", name);
    ++count;
  }
  Fprintf(stdout, "audit: 补齐 %d 个锚点\n", count);
  return Ok();
}

}  // namespace varnox::cli
