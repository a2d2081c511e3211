// `work start` / `unlock` and `settle` / `umount` / `work stop`: open a timed work session
// (with a one-time grant code) and close it again, then clean up around it and sign the
// new vault hash when the seal key and a pass are at hand.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "vault/work/work.h"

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

// The sweeps' report after a settle: the mount points are always swept, the plaintext copies
// unless --no-sweep. Neither failed the settle; only copies really sealed are reported as
// reclaimed.
void PrintSweeps(const vault::CloseWorkResult& r) {
  if (const auto& m = r.Mounts; m && !m->Moved.empty()) {
    Fprintf(stdout, "挂载点清扫: %d 份副本已回收 → %s\n", static_cast<int64_t>(m->Moved.size()), m->Batch);
    if (m->Failed > 0) PrintUnsealedWarning(m->Failed);
  } else if (m && m->Failed > 0) {
    PrintUnsealedWarning(m->Failed);
  }
  if (!r.Copies || r.Copies->Found.Copies.empty()) return;
  const auto& found = r.Copies->Found;
  const auto& sealed = r.Copies->Sealed;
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
  std::optional<std::string> code;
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
        std::string_view piece =
            TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) opts.Only.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (w == "--code" && hasNext) {
      code = words[++i];
    } else if (w == "--trust-first") {
      // accepted for older callers; it changes nothing
    } else if (!ParseTTL(w, ttl)) {
      return Fail(Sprintf("bad arg: %s", w));
    }
  }
  if (!vault::RequireWorkCode(code))
    return Fail("work start: 需要 --code（App：grant --purpose work-start）；（仅自动化测试可豁免）");

  auto p = paths();
  if (!p) return Fail(p.error());
  Warnings warnings;
  opts.WarnTo = &warnings;
  opts.OnLockWait = [](const std::string& line) { Fprintf(stderr, "%s\n", line); };
  auto s = vault::OpenWork(
      *p, {.Project = project, .TTL = ttl, .AllowSensitive = allowSensitive, .Options = opts, .Code = code});
  PrintWarnings(warnings);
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
  Warnings warnings;
  auto result = vault::CloseWork(
      *p, project,
      {.Settle = {.Confirmed = force, .Force = force, .QuietSeconds = 0, .WarnTo = &warnings}, .CopySweep = sweep});
  PrintWarnings(warnings);
  if (!result) return Fail(result.error());
  bool cleaned = result->Summary.value("plain_cleaned", false);
  Fprintf(stdout, "%s\n", cleaned ? "settle 完成 · plain cleaned" : "settle 完成 · plain 已不在（无需清理）");
  Fprintf(stdout, "settled %s\n", WriteJson(result->Summary, {.indent = false, .sort_keys = true}));
  PrintSweeps(*result);
  if (result->Signed) Fprintf(stdout, "manifest signed (sm2)\n");
  return Ok();
}

}  // namespace varnox::cli
