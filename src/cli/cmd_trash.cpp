// `rm`/`rmfull`, `restore`, `purge` and `trash`: the two-stage removal of a project through
// the vault's trash, with the typed confirmation of purge.
#include <time.h>

#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/lifecycle/trash.h"

namespace varnox::cli {
namespace {

// "2026-09-27 14:03:09.51 +0800 CST": local time, the fraction without trailing zeros.
std::string ListingTime(TimePoint t) {
  auto ns = t.time_since_epoch().count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm lt;
  localtime_r(&secs, &lt);
  char base[64], zone[64];
  strftime(base, sizeof base, "%Y-%m-%d %H:%M:%S", &lt);
  strftime(zone, sizeof zone, "%z %Z", &lt);
  std::string out = base;
  if (frac != 0) {
    std::string f = Sprintf("%09d", static_cast<int64_t>(frac));
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + " " + zone;
}

}  // namespace

Status cmdRmSoft(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.empty()) return Fail("usage: varnox rm <project>  # 软删进回收站");
  auto p = paths();
  if (!p) return Fail(p.error());
  Warnings warnings;
  auto entry = vault::SoftDelete(*p, words[0], &warnings);
  PrintWarnings(warnings);
  if (!entry) return Fail(entry.error());
  Fprintf(stdout, "trashed %s → %s\n", words[0], *entry);
  Fprintf(stdout, "可用 restore 恢复；purge 物理删除需二次确认\n");
  return Ok();
}

Status cmdRestore(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.empty()) return Fail("usage: varnox restore <project>");
  auto p = paths();
  if (!p) return Fail(p.error());
  auto from = vault::Restore(*p, words[0]);
  if (!from) return Fail(from.error());
  Fprintf(stdout, "restored %s from %s\n", words[0], *from);
  return Ok();
}

Status cmdPurge(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.empty()) return Fail("usage: varnox purge <project> --confirm DELETE-<project> [--force]");
  auto p = paths();
  if (!p) return Fail(p.error());
  const std::string& project = words[0];
  std::string confirm;
  bool force = false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--force") {
      force = true;
    } else if (words[i] == "--confirm" && i + 1 < words.size()) {
      confirm = words[++i];
    } else if (words[i] == "--yes") {
      confirm = "DELETE-" + project;
    }
  }
  auto removed = vault::Purge(*p, project, confirm, force);
  if (!removed) return Fail(removed.error());
  Fprintf(stdout, "purged %s\n", *removed);
  return Ok();
}

Status cmdTrash(const Words&) {
  auto p = paths();
  if (!p) return Fail(p.error());
  auto entries = vault::ListTrash(*p);
  if (!entries) return Fail(entries.error());
  if (entries->empty()) {
    Fprintf(stdout, "(trash empty)\n");
    return Ok();
  }
  for (const auto& e : *entries)
    Fprintf(stdout, "%s %s\n", e.Dir, e.ModTime ? ListingTime(*e.ModTime) : std::string("<nil>"));
  return Ok();
}

}  // namespace varnox::cli
