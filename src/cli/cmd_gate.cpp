// `gate`: the upload gate. `gate reclaim` seals the plaintext files its caller lists into a
// quarantine batch (recoverable, never deleted); `gate doctor` prints the upload doctor's
// report and fails when anything was found.
#include <cstdio>
#include <iostream>

#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "gate/gate.h"
#include "vault/contain/copies.h"
#include "vault/lifecycle/reaper.h"

namespace varnox::cli {

Status cmdGate(const Words& words) {
  if (!words.empty() && words[0] == "doctor") return cmdGateDoctor(Words(words.begin() + 1, words.end()));
  if (!words.empty() && words[0] == "reclaim") return cmdGateReclaim(Words(words.begin() + 1, words.end()));
  return Fail("usage: varnox gate doctor [--json] | varnox gate reclaim --path <p>...");
}

Status cmdGateDoctor(const Words& words) {
  bool json = false;
  for (const auto& w : words) {
    if (w != "--json") return Fail("usage: varnox gate doctor [--json]");
    json = true;
  }
  auto p = paths();
  if (!p) return Fail(p.error());
  (void)vault::SweepSessionResidue(*p);
  gate::Report r = gate::Doctor(gate::FromRoot(p->Root));
  if (json) {
    std::string text = gate::ToJSON(r).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      return Fail("gate: 写出报告失败");
  } else {
    for (const auto& f : r.Findings) {
      std::string level = f.Level == "high" ? "HIGH" : f.Level == "mid" ? "MID" : f.Level == "low" ? "LOW" : f.Level;
      Fprintf(stdout, "[%s] %s  %s%s\n", level, f.ID, f.Detail, f.Fixable ? " Fix: " + f.Fix : std::string());
    }
    Fprintf(stdout, "gate doctor Total=%d\n", static_cast<int64_t>(r.Total));
  }
  if (r.Total > 0) return Fail(Sprintf("gate: %d 项发现", static_cast<int64_t>(r.Total)));
  return Ok();
}

Status cmdGateReclaim(const Words& words) {
  constexpr const char* kUsage = "usage: varnox gate reclaim --path <p>... [--stdin] [--project <id>]";
  std::vector<std::string> list;
  std::string project;
  bool fromStdin = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--path" && i + 1 < words.size()) {
      list.push_back(words[++i]);
    } else if (w == "--project" && i + 1 < words.size()) {
      project = words[++i];
    } else if (w == "--stdin") {
      fromStdin = true;
    } else {
      return Fail(kUsage);
    }
  }
  if (fromStdin) {
    constexpr size_t kMaxLine = 1 << 20;
    std::string line;
    int c;
    bool over = false;
    auto flush = [&] {
      std::string_view t = TrimSpace(line);
      if (!t.empty() && !over) list.emplace_back(t);
      line.clear();
      over = false;
    };
    while ((c = std::fgetc(stdin)) != EOF) {
      if (c == '\n') {
        flush();
      } else if (line.size() < kMaxLine) {
        line.push_back(static_cast<char>(c));
      } else {
        over = true;  // a line past the limit names no file this command will touch
      }
    }
    if (std::ferror(stdin)) return Fail("gate: 读取标准输入失败");
    flush();
  }
  if (list.empty()) return Fail(kUsage);
  auto p = paths();
  if (!p) return Fail(p.error());
  auto r = vault::ReclaimCopyPaths(*p, list, project);
  if (!r) return Fail(r.error());
  if (!r->Sealed.empty())
    Fprintf(stdout, "reclaim: %d 份已挪进 %s（可人工找回）\n", static_cast<int64_t>(r->Sealed.size()), r->Batch);
  if (!r->Skipped.empty()) {
    Fprintf(stdout, "reclaim: %d 处已跳过（库内/会话工作区/不存在/非普通文件）\n",
            static_cast<int64_t>(r->Skipped.size()));
    for (const auto& s : r->Skipped) Fprintf(stdout, "  SKIP %s\n", s);
  }
  if (r->Sealed.empty()) return Fail("gate: 没有可回收的明文副本");
  return Ok();
}

}  // namespace varnox::cli
