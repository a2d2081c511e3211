// `verify-hash <project> [--gen]`: record or compare the SM3 of every workspace file.
#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/store/hash_manifest.h"

namespace varnox::cli {

Status cmdVerifyHash(const Words& words) {
  std::string project;
  bool gen = false, flags = true;
  for (const auto& w : words) {
    if (flags && w == kEndOfFlags)
      flags = false;
    else if (flags && w == "--gen")
      gen = true;
    else if (project.empty())
      project = w;
  }
  if (project.empty()) return Fail("usage: varnox verify-hash <project> [--gen]");
  auto p = paths();
  if (!p) return Fail(p.error());
  if (gen) {
    auto h = vault::GenHashManifest(*p, project);
    if (!h) return Fail(h.error());
    Fprintf(stdout, "generated hash manifest files=%d root=%s\n", static_cast<int64_t>(h->Files.size()),
            h->Root.substr(0, 16));
    return Ok();
  }
  auto check = vault::VerifyHash(*p, project);
  if (!check) {
    if (Is(check.error(), vault::ErrNoHashManifest)) {
      Fprintf(stdout, "SKIP: 无哈希清单，请先 --gen\n");
      return Ok();
    }
    return Fail(check.error());
  }
  if (check->skipped) {
    Fprintf(stdout, "SKIP: 未解密，跳过\n");
    return Ok();
  }
  if (!check->problems.empty()) {
    for (const auto& line : check->problems) Fprintf(stdout, "DIFF %s\n", line);
    return Fail(Sprintf("verify-hash: %d 处偏差", static_cast<int64_t>(check->problems.size())));
  }
  Fprintf(stdout, "verify-hash OK\n");
  return Ok();
}

}  // namespace varnox::cli
