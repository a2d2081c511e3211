// `work start` / `unlock` and `settle` / `umount` / `work stop`: open a timed work session
// (with a one-time grant code) and close it again, then clean up around it and sign the
// new vault hash when the seal key and a pass are at hand.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "grant/grant.h"
#include "leakroots/leakroots.h"
#include "vault/contain/copies.h"
#include "vault/contain/mount_sweep.h"
#include "vault/session/settle.h"
#include "vault/session/work_start.h"

namespace varnox::cli {
namespace {

// A decimal integer with an optional sign, at most the longest session a vault accepts.
bool ParseTTL(const std::string& w, int64_t& out) {
  size_t i = (!w.empty() && (w[0] == '+' || w[0] == '-')) ? 1 : 0;
  if (i == w.size()) return false;
  for (size_t j = i; j < w.size(); ++j)
    if (w[j] < '0' || w[j] > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(w.c_str(), &end, 10);
  if (errno == ERANGE || end != w.c_str() + w.size() || v > vault::kMaxSessionTTL) return false;
  out = v;
  return true;
}

// After a settle, containment sweeps the project's mount points (always) and seals plaintext
// copies of any stored file found under the leak roots (unless --no-sweep). Neither can fail
// the settle; only copies that were really sealed are reported as reclaimed.
void SweepAfterSettle(const vault::Paths& paths, const std::string& project, bool copySweep) {
  if (auto m = vault::SweepMounts(paths, project); m && !m->Moved.empty()) {
    Fprintf(stdout, "挂载点清扫: %d 份副本已回收 → %s\n", static_cast<int64_t>(m->Moved.size()), m->Batch);
    if (m->Failed > 0) PrintUnsealedWarning(m->Failed);
  } else if (m && m->Failed > 0) {
    PrintUnsealedWarning(m->Failed);
  }
  if (!copySweep) return;
  auto found = vault::FindCopiesStats(paths, leakroots::Roots());
  if (found.Copies.empty()) return;
  auto sealed = vault::QuarantineCopyHits(paths, found.Copies);
  if (!sealed) {
    Fprintf(stdout, "明文副本清扫失败（不影响收工）：%v\n", sealed.error());
    return;
  }
  Fprintf(stdout, "明文副本清扫: %d/%d 份已加密隔离 → %s\n", sealed->Sealed, static_cast<int64_t>(found.Copies.size()),
          sealed->Batch);
  for (size_t i = 0; i < found.Copies.size(); ++i) {
    if (i >= sealed->Outcomes.size() || !sealed->Outcomes[i].Sealed) continue;
    const auto& c = found.Copies[i];
    Fprintf(stdout, "  RECLAIMED  %s  <- %s/%s\n", c.Path, c.Project, c.Match);
  }
  int unsealed = static_cast<int>(found.Copies.size()) - sealed->Sealed;
  if (unsealed > 0) PrintUnsealedWarning(unsealed);
}

}  // namespace

Status cmdWork(const Words& words) {
  if (words.empty()) return Fail("usage: varnox work start|stop …");
  Words rest(words.begin() + 1, words.end());
  if (words[0] == "start") return cmdWorkStart(rest);
  if (words[0] == "stop") return cmdSettle(rest);
  return Fail("usage: varnox work start|stop");
}

Status cmdWorkStart(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.empty())
    return Fail("usage: varnox work start <project> [ttl] [--full|--allow-sensitive] [--module m] [--code c]");
  const std::string& project = words[0];
  bool allowSensitive = false;
  int64_t ttl = vault::kDefaultSessionTTL;
  std::string code;
  bool haveCode = false;
  vault::WorkStartOptions opts;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool hasNext = i + 1 < words.size();
    if (w == "--full" || w == "--allow-sensitive") {
      allowSensitive = true;
    } else if (w == "--at-source") {
      return Fail("work start --at-source 已停用");
    } else if (w == "--module" && hasNext) {
      opts.Modules.push_back(words[++i]);
    } else if (w == "--only" && hasNext) {
      std::string_view list = words[++i];
      size_t start = 0;
      for (;;) {
        size_t comma = list.find(',', start);
        std::string_view piece = TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                         : comma - start));
        if (!piece.empty()) opts.Only.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (w == "--code" && hasNext) {
      code = words[++i];
      haveCode = true;
    } else if (w == "--trust-first") {
      // accepted for older callers; it changes nothing
    } else if (!ParseTTL(w, ttl)) {
      return Fail(Sprintf("bad arg: %s", w));
    }
  }
  if (!haveCode && !grant::AllowNoCode())
    return Fail("work start: 需要 --code（App：grant --purpose work-start）；（仅自动化测试可豁免）");

  auto p = paths();
  if (!p) return Fail(p.error());
  if (haveCode)
    if (auto st = grant::Consume(p->Control, project, std::string(grant::kPurposeWorkStart), code); !st)
      return Fail(st.error());
  auto s = vault::WorkStart(*p, project, ttl, allowSensitive, opts);
  if (!s) return Fail(s.error());
  Fprintf(stdout, "work started %s  plain=%s  modules=%v  expires=%s\n", project, p->PlainDir(project), s->Modules,
          RFC3339UTC(s->ExpiresAt));
  return Ok();
}

Status cmdSettle(const Words& words) {
  bool force = false, sweep = true, flags = true;
  std::string project;
  for (const auto& w : words) {
    if (flags && w == kEndOfFlags)
      flags = false;
    else if (flags && w == "--force")
      force = true;
    else if (flags && w == "--no-sweep")
      sweep = false;
    else if (project.empty())
      project = w;
  }
  if (project.empty()) return Fail("usage: varnox settle <project> [--force] [--no-sweep]");

  auto p = paths();
  if (!p) return Fail(p.error());
  auto result = vault::SettleOpts(*p, project, vault::SettleOptions{.Confirmed = force, .Force = force, .QuietSeconds = 0});
  if (!result) return Fail(result.error());
  bool cleaned = result->value("plain_cleaned", false);
  Fprintf(stdout, "%s\n", cleaned ? "settle 完成 · plain cleaned" : "settle 完成 · plain 已不在（无需清理）");
  Fprintf(stdout, "settled %s\n", WriteJson(*result, {.indent = false, .sort_keys = true}));

  SweepAfterSettle(*p, project, sweep);

  std::string hash = result->value("vault_hash", std::string());
  if (vault::SignVaultHash(*p, project, hash)) Fprintf(stdout, "manifest signed (sm2)\n");
  return Ok();
}

}  // namespace varnox::cli
