// `sweep`: search the leak roots (or given folders, the export mount points, the external
// volumes) for plaintext copies of stored files and, with --apply, seal them into quarantine;
// with --watch, forever.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "leakroots/leakroots.h"
#include "vault/contain/copies.h"
#include "vault/contain/mount_sweep.h"

namespace varnox::cli {
namespace {

// "90s", "1m30s", "250ms", "1.5h": decimal numbers with the units ns, us, ms, s, m, h.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == start) return std::nullopt;
    double v = 0;
    try {
      v = std::stod(std::string(s.substr(start, i - start)));
    } catch (...) {
      return std::nullopt;
    }
    size_t u = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    std::string_view unit = s.substr(u, i - u);
    double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "µs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return std::nullopt;
    total += v * mult;
  }
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// The duration in its unit form: "30s", "1m0s", "1h30m0s", "500ms".
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns < 1000000000) {
    if (ns % 1000000 == 0) return Sprintf("%dms", ns / 1000000);
    if (ns % 1000 == 0) return Sprintf("%dµs", ns / 1000);
    return Sprintf("%dns", ns);
  }
  int64_t h = ns / 3600000000000, rest = ns % 3600000000000;
  int64_t m = rest / 60000000000;
  double sec = static_cast<double>(rest % 60000000000) / 1e9;
  std::string s = Sprintf("%gs", sec);
  if (h > 0) return Sprintf("%dh%dm", h, m) + s;
  if (m > 0) return Sprintf("%dm", m) + s;
  return s;
}

std::string ClockNow() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &lt);
  return buf;
}

struct SweepOptions {
  bool apply = false;
  std::string project;
};

Result<int> Cycle(const vault::Paths& p, const std::vector<std::string>& folders, const SweepOptions& o) {
  auto found = vault::FindCopiesStats(p, folders);
  std::vector<vault::CopyHit> copies;
  for (auto& c : found.Copies)
    if (o.project.empty() || c.Project == o.project) copies.push_back(std::move(c));
  std::string stats =
      Sprintf("浅扫 %d 文件 · 加深 %d 子树 · 候选 %d", found.FilesVisited, found.DeepWalks, found.Queued);
  if (found.Truncated) stats += " · 候选超上限（部分子树未深扫）";
  if (!o.project.empty() && !copies.empty()) stats += " · 已按项目过滤";
  if (copies.empty()) {
    Fprintf(stdout, "sweep: 无明文副本命中（%s）\n", stats);
    return 0;
  }
  for (const auto& c : copies) Fprintf(stdout, "HIT  %s  <- %s/%s\n", c.Path, c.Project, c.Match);
  int n = static_cast<int>(copies.size());
  if (o.apply) {
    auto sealed = vault::QuarantineCopyHits(p, copies);
    if (!sealed) return Fail(Errorf("sweep: %d 处命中，加密隔离失败: %w", n, sealed.error()));
    Fprintf(stdout, "sweep: %d/%d 份副本已加密隔离 → %s\n", sealed->Sealed, n, sealed->Batch);
    if (sealed->Sealed < n) PrintUnsealedWarning(n - sealed->Sealed);
  } else {
    Fprintf(stdout, "sweep: %d 处命中（dry-run；--apply 回收进 quarantine）\n", n);
  }
  Fprintf(stdout, "扫描统计：%s\n", stats);
  return n;
}

}  // namespace

void PrintUnsealedWarning(int n) {
  Fprintf(stdout, "  ⚠ %d 份没能加密隔离（钥匙串锁着/超上限/校验失败）——明文仍在原处，见审计 quarantine-seal-failed\n",
          n);
}

Status cmdSweep(const Words& words) {
  SweepOptions o;
  bool mounts = false, external = false, listExternal = false, watch = false;
  std::vector<std::string> given;
  std::chrono::nanoseconds interval = std::chrono::seconds(30);
  for (const auto& w : words) {
    if (w == "--apply")
      o.apply = true;
    else if (w == "--mounts")
      mounts = true;
    else if (w == "--external")
      external = true;
    else if (w == "--list-external")
      listExternal = true;
    else if (w == "--watch")
      watch = true;
    else if (w.starts_with("--roots=")) {
      std::string_view list = std::string_view(w).substr(8);
      size_t start = 0;
      for (;;) {
        size_t comma = list.find(',', start);
        std::string_view item =
            TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) given.emplace_back(item);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (w.starts_with("--interval=")) {
      if (auto d = ParseDuration(std::string_view(w).substr(11)); d && d->count() > 0) interval = *d;
    } else if (o.project.empty() && !w.empty() && !w.starts_with("-")) {
      o.project = w;
    }
  }
  auto p = paths();
  if (!p) return Fail(p.error());
  if (listExternal) {
    for (const auto& v : leakroots::ExternalVolumes()) Fprintf(stdout, "%s\n", v);
    return Ok();
  }
  std::vector<std::string> folders;
  bool leakRoots = false;
  if (external) {
    folders = leakroots::ExternalVolumes();
    if (folders.empty()) {
      Fprintf(stdout, "sweep: 当前没有挂载的外置卷\n");
      return Ok();
    }
  } else if (!given.empty()) {
    folders = given;
  } else if (mounts) {
    folders = vault::MountPoints(*p);
  } else {
    folders = leakroots::Roots();
    leakRoots = true;
  }
  if (leakRoots) {
    std::vector<leakroots::Access> denied;
    for (auto& a : leakroots::Probe(folders))
      if (a.Denied) denied.push_back(std::move(a));
    if (!denied.empty()) {
      Fprintf(stdout, "【警告】以下巡检根被系统拒绝访问，本轮**没有检查到它们**：\n");
      for (const auto& a : denied) Fprintf(stdout, "  DENIED  %s（%s）\n", a.Root, a.Reason);
      Fprintf(stdout, "授权方式：系统设置 → 隐私与安全性 → 完全磁盘访问权限 → 打开 Varnox（以及运行本命令的终端）\n");
      Fprintf(stdout, "深链：%s\n", kFullDiskAccessLink);
    }
  }
  if (!watch) {
    auto n = Cycle(*p, folders, o);
    if (!n) return Fail(n.error());
    return Ok();
  }
  Fprintf(stdout, "sweep --watch：每 %s 一轮（Ctrl-C 退出）；apply=%v\n", DurationText(interval), o.apply);
  std::fflush(stdout);
  for (;;) {
    std::string at = ClockNow();
    auto n = Cycle(*p, folders, o);
    if (!n)
      Fprintf(stdout, "[%s] 本轮失败：%v\n", at, n.error());
    else
      Fprintf(stdout, "[%s] 本轮命中 %d\n", at, *n);
    std::fflush(stdout);
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace varnox::cli
