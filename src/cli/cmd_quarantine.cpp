// `quarantine list|restore|migrate|gc`: the sealed containers of the quarantine folder, one
// decrypted back into a folder the user names, the plaintext older versions left there sealed
// in place, and the clean-up of what the vault still stores.
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/strfmt.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "vault/contain/quarantine_gc.h"
#include "vault/contain/quarantine_ops.h"

namespace varnox::cli {
namespace {

constexpr const char* kUsage =
    "usage: varnox quarantine list|restore <id> --to <目录>|migrate [--apply]|gc [--days N] [--apply] [--no-behind]";

bool HasWord(const Words& words, std::string_view w) {
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i] == w) return true;
  return false;
}

// A decimal, possibly with a fraction, not negative.
bool ParseDays(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !(v >= 0) || v > 1e9) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+')) return false;
  out = v;
  return true;
}

Status List(const vault::Paths& p, bool json) {
  auto entries = vault::ListQuarantine(p);
  if (!entries) return Fail(entries.error());
  if (json) {
    Json out = Json::object();
    if (entries->empty()) {
      out["entries"] = Json();
    } else {
      Json arr = Json::array();
      for (const auto& e : *entries) arr.push_back(vault::QEntryJson(e));
      out["entries"] = std::move(arr);
    }
    Fprintf(stdout, "%s\n", WriteJson(out, {.indent = true}));
    return Ok();
  }
  if (entries->empty()) {
    Fprintf(stdout, "quarantine list: 隔离区没有密文容器\n");
    return Ok();
  }
  Fprintf(stdout, "隔离区（密文容器，共 %d 条）：\n", static_cast<int64_t>(entries->size()));
  for (const auto& e : *entries)
    Fprintf(stdout, "  %s  %s  %8d B  %s\n      原路径 %s\n", e.Header.ID, LocalDateTime(e.Header.QuarantinedAt),
            e.Header.Size, e.Header.Reason, e.Header.OrigPath);
  Fprintf(stdout, "找回：varnox quarantine restore <id> --to <目录>（解密写回，全程审计）\n");
  return Ok();
}

Status Restore(const Words& words) {
  if (words.size() < 2) return Fail("usage: varnox quarantine restore <id> --to <目录>");
  const std::string& id = words[1];
  std::string to;
  for (size_t i = 2; i + 1 < words.size(); ++i)
    if (words[i] == "--to") {
      to = words[i + 1];
      break;
    }
  if (to.empty()) return Fail("restore 必须给 --to <目录>：写回原路径（常是桌面等巡检根）会被几秒内再扫走");
  auto p = paths();
  if (!p) return Fail(p.error());
  vault::QHeader h;
  auto target = vault::RestoreQuarantine(*p, id, to, h);
  if (!target) return Fail(target.error());
  Fprintf(stdout, "已解密写回：%s（%d B，sha256 %s…）\n", *target, h.Size, h.SHA256.substr(0, 16));
  if (vault::IsLeakRootPath(*target))
    Fprintf(stdout, "⚠ 目标在巡检根里：明文外泄巡检会把它再扫走。要长期保留请放到巡检根之外。\n");
  return Ok();
}

Status Migrate(const vault::Paths& p, bool apply) {
  auto m = vault::MigrateQuarantine(p, apply);
  if (!m) return Fail(m.error());
  if (apply) {
    Fprintf(stdout, "quarantine migrate: 已加密 %d 条\n", m->Sealed);
    if (!m->Items.empty()) {
      Fprintf(stdout, "  ⚠ %d 条没封成（明文仍在原处）：\n", static_cast<int64_t>(m->Items.size()));
      for (const auto& f : m->Items) Fprintf(stdout, "    %s\n", f);
    }
    return Ok();
  }
  if (m->Items.empty()) {
    Fprintf(stdout, "quarantine migrate: 隔离区没有遗留明文\n");
    return Ok();
  }
  Fprintf(stdout, "quarantine migrate: %d 条遗留明文可封成密文容器（dry-run；--apply 才真做）：\n",
          static_cast<int64_t>(m->Items.size()));
  for (const auto& f : m->Items) Fprintf(stdout, "  %s\n", f);
  return Ok();
}

Status GC(const Words& words) {
  bool apply = false, noBehind = false;
  double days = 3;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--apply") {
      apply = true;
    } else if (w == "--no-behind") {
      noBehind = true;
    } else if (w.starts_with("--days=")) {
      double v;
      if (ParseDays(w.substr(7), v)) days = v;
    } else if (w == "--days" && i + 1 < words.size()) {
      double v;
      if (ParseDays(words[i + 1], v)) {
        days = v;
        ++i;
      }
    }
  }
  auto p = paths();
  if (!p) return Fail(p.error());
  auto plan = vault::QuarantineGCPlan(*p, days);
  if (!plan) return Fail(plan.error());
  if (noBehind)
    for (auto& e : *plan)
      if (e.Verdict == "behind") {
        e.Eligible = false;
        e.Reason += "（--no-behind 已排除）";
      }
  if (plan->empty()) {
    Fprintf(stdout, "quarantine gc: 隔离区为空\n");
    return Ok();
  }
  int eligible = 0;
  for (const auto& e : *plan) {
    if (e.Eligible) ++eligible;
    Fprintf(stdout, "%s %-13s age=%5.1fd  %s\n      %s\n", e.Eligible ? "GC  " : "KEEP", e.Verdict, e.AgeDays, e.Path,
            e.Reason);
    if (!e.OrigPath.empty()) Fprintf(stdout, "      原路径 %s\n", e.OrigPath);
  }
  if (!apply) {
    Fprintf(stdout, "quarantine gc: %d 条可清理（dry-run；--apply 才真删）\n", eligible);
    return Ok();
  }
  auto n = vault::QuarantineGCApply(*p, *plan);
  if (!n) return Fail(n.error());
  Fprintf(stdout, "quarantine gc: 已清理 %d 条\n", *n);
  return Ok();
}

}  // namespace

Status cmdQuarantine(const Words& words) {
  if (words.empty()) return Fail(kUsage);
  const std::string& sub = words[0];
  if (sub == "restore") return Restore(words);
  if (sub == "gc") return GC(words);
  if (sub != "list" && sub != "migrate") return Fail(kUsage);
  auto p = paths();
  if (!p) return Fail(p.error());
  if (sub == "list") return List(*p, HasWord(words, "--json"));
  return Migrate(*p, HasWord(words, "--apply"));
}

}  // namespace varnox::cli
