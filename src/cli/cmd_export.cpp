// `export`, `release` and `read`: plaintext out of the store with a grant code (export,
// release) or from a live session (read). An export leaves its destination recorded in the
// export records and marked with a mount marker, so the next settle's mount sweep takes the
// copies back.
#include <algorithm>
#include <cstdio>

#include "atomicfile/atomicfile.h"
#include "base/filepath.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "grant/grant.h"
#include "vault/lifecycle/export.h"
#include "vault/lifecycle/export_records.h"
#include "vault/session/status.h"
#include "vault/store/ingest.h"
#include "vault/store/verify.h"

namespace varnox::cli {
namespace {

// The bookkeeping of a destination that holds (or may hold) exported plaintext: the record
// carries the absolute folder so that a sweep from any working directory finds it.
void RecordAndMark(const vault::Paths& p, const std::string& project, const std::string& dest) {
  auto abs = filepath::Abs(dest);
  if (!abs) return;
  (void)vault::RecordExport(p, project, *abs, {});
  (void)atomicfile::WriteFile(filepath::Join({*abs, ".varnox-mount.json"}),
                              JsonCompact(vault::MountMarkerJson(project)), 0600);
}

}  // namespace

Status cmdExport(const Words& words) {
  if (words.size() < 2)
    return Fail("usage: varnox export <project> <dest> [--outside] [--allow-sensitive] [--module m]");
  const std::string& project = words[0];
  const std::string& dest = words[1];
  vault::ExportOptions opts;
  std::string code;
  bool haveCode = false;
  for (size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool hasNext = i + 1 < words.size();
    if (w == "--code" && hasNext) {
      code = words[++i];
      haveCode = true;
    } else if (w == "--module" && hasNext) {
      opts.Modules.push_back(words[++i]);
    } else if (w == "--outside") {
      opts.Outside = true;
    } else if (w == "--allow-sensitive") {
      opts.AllowSensitive = true;
    }
  }
  // Leaving the store with part of the project would lose the rest.
  if (opts.Outside && (!opts.AllowSensitive || !opts.Modules.empty()))
    return Fail("export: --outside 会把项目移出保险库：须给 --allow-sensitive 且不带 --module（或用 release）");
  if (!haveCode && !grant::AllowNoCode())
    return Fail("export: 需要 --code（App：grant --purpose release 人工放行）；（仅自动化测试可豁免）");

  auto p = paths();
  if (!p) return Fail(p.error());
  if (haveCode)
    if (auto st = grant::Consume(p->Control, project, std::string(grant::kPurposeRelease), code); !st)
      return Fail(st.error());
  int n = 0;
  Warnings warnings;
  opts.WarnTo = &warnings;
  auto st = vault::Export(*p, project, dest, opts, &n);
  PrintWarnings(warnings);
  if (!st) {
    // Files already written are plaintext outside: while the project is stored, the next
    // mount sweep must know where they are.
    if (n > 0) {
      auto stored = vault::List(*p);
      if (stored && std::find(stored->begin(), stored->end(), project) != stored->end())
        RecordAndMark(*p, project, dest);
    }
    return Fail(st.error());
  }
  if (!opts.Outside) RecordAndMark(*p, project, dest);
  Fprintf(stdout, "exported %d files → %s (outside=%v modules=%v)\n", n, dest, opts.Outside, opts.Modules);
  return Ok();
}

Status cmdRelease(const Words& words) {
  if (words.empty()) return Fail("usage: varnox release <project> [--code c]");
  auto p = paths();
  if (!p) return Fail(p.error());
  const std::string& project = words[0];
  std::string code, dest;
  bool haveCode = false;
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (words[i] == "--code") {
      code = words[++i];
      haveCode = true;
    }
  auto status = vault::ProjectStatus(*p, project);
  if (!status) return Fail(status.error());
  if (auto it = status->find("source_dir"); it != status->end() && it->is_string()) dest = it->get<std::string>();
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (words[i] == "--dest") dest = words[++i];
  if (dest.empty()) return Fail("无 source_dir：请用 --dest <目录> 指定释放目标");
  if (haveCode)
    if (auto st = grant::Consume(p->Control, project, std::string(grant::kPurposeRelease), code); !st)
      return Fail(st.error());
  if (!haveCode && !grant::AllowNoCode())
    return Fail("release: 需要 --code（App：grant --purpose release 人工放行）；（仅自动化测试可豁免）");
  int n = 0;
  Warnings warnings;
  auto st = vault::Export(*p, project, dest,
                          {.AllowSensitive = true, .Outside = true, .Modules = {}, .WarnTo = &warnings}, &n);
  PrintWarnings(warnings);
  if (!st) return Fail(st.error());
  Fprintf(stdout, "released %d files to %s and removed vault pack\n", n, dest);
  return Ok();
}

Status cmdRead(const Words& words) {
  if (words.size() < 2) return Fail("usage: varnox read <project> <relpath> [--out f]");
  std::string target;
  for (size_t i = 2; i + 1 < words.size(); ++i)
    if (words[i] == "--out") target = words[++i];
  auto p = paths();
  if (!p) return Fail(p.error());
  return vault::ReadOne(*p, words[0], words[1], target);
}

}  // namespace varnox::cli
