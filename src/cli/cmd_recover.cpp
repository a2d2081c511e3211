// `recover legacy`: proves with an old passphrase that a project's data key can still be
// recovered from the seal key file of the older layout. Reads only; prints no key.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "crypto/crypto.h"
#include "vault/keys/legacy_recovery.h"

namespace varnox::cli {
namespace {

// One line of standard input (through its newline, or to the end), trimmed at both ends.
std::string ReadPassLine() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  size_t b = 0, e = line.size();
  while (b < e && std::isspace(static_cast<unsigned char>(line[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(line[e - 1]))) --e;
  std::string out = line.substr(b, e - b);
  crypto::Zero(line);
  return out;
}

}  // namespace

Status cmdRecover(const Words& words) {
  if (words.empty() || words[0] != "legacy")
    return Fail("usage: varnox recover legacy（口令：stdin 管道或 VARNOX_RECOVER_PASS）");
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i] == "--pass" || words[i].starts_with("--pass="))
      return Fail(
          "recover legacy: --pass 已移除（口令会进 shell 历史/ps argv）。请用 stdin 管道或 VARNOX_RECOVER_PASS");
  std::string pass;
  if (auto env = settings::Value(settings::kRecoverPass); !env.empty()) {
    pass = env;
  } else {
    if (stderrIsTerminal()) Fprintf(stderr, "口令（输入后回车；建议走 stdin 管道）：\n");
    pass = ReadPassLine();
  }
  auto p = paths();
  if (!p) {
    crypto::Zero(pass);
    return Fail(p.error());
  }
  Fprintf(stdout, "恢复向导：用旧口令解开 vault/.seal.key(VXKEY2) → SM2 解 dek.seal\n");
  std::string how;
  auto dek = vault::RecoverDEKFromLegacySeal(p->Root, pass, &how);
  crypto::Zero(pass);
  if (!dek) {
    Fprintf(stdout,
            "下一步:\n  1) 换一个更早的口令重试\n  2) 在访达搜备份: dek.env / seal.key\n  3) 若源目录仍有明文 → "
            "删除项目后重新入库\n");
    return Fail(dek.error());
  }
  Fprintf(stdout, "recovered DEK via %s (%d bytes)\n", how, dek->size());
  return Ok();
}

}  // namespace varnox::cli
