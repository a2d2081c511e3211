// `bundle sign|verify`: the SM2-signed file manifest of the companion app's bundle.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>

#include "base/fsutil.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "cli/commands.h"
#include "vault/keys/bundle.h"

namespace varnox::cli {

Status cmdBundle(const Words& words) {
  if (words.empty())
    return Fail(
        "usage: varnox bundle sign <app>|--app <path> [--key <pem>]\n"
        "       varnox bundle verify --app <path>\n"
        "  sign   重算清单（Info.plist/图标/嵌套二进制）并用 SM2 重签（密钥默认 ~/.varnox/seal/seal.key，\n"
        "         口令取 VARNOX_SEAL_PASS 或钥匙串；--key 可指定 PEM 私钥）\n"
        "  verify 逐文件哈希 + SM2 验签；缺 bundle.pub/签名一律拒绝（fail-closed）");
  std::string app, key;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--app" && i + 1 < words.size()) {
      app = words[++i];
    } else if (w == "--key" && i + 1 < words.size()) {
      key = words[++i];
    } else if ((w.empty() || w[0] != '-') && app.empty()) {
      app = w;
    }
  }
  if (app.empty()) return Fail("bundle: 需要 --app <path>（或位置参数 <app>）");
  const std::string& sub = words[0];
  if (sub == "sign") {
    auto p = paths();
    if (!p) return Fail(p.error());
    // BundleSigningKey reads the key path from this setting.
    const std::string name(settings::kBundleKey.name);
    if (!key.empty() && setenv(name.c_str(), key.c_str(), 1) != 0)
      return Fail(fsutil::PathError("setenv", name, errno));
    auto signing = vault::BundleSigningKey(*p);
    if (!signing) return Fail(signing.error());
    auto m = vault::BundleSign(app);
    if (!m) return Fail(m.error());
    Fprintf(stdout, "%s\n", JsonRecord(m->ToJson()));
    if (auto st = vault::BundleSignSM2(app, signing->path, signing->pass); !st) return st;
    Fprintf(stdout, "bundle sign OK: files=%d digest=%s，SM2 清单已重签（key=%s）\n", m->FileCount,
            m->Digest.substr(0, 16), signing->path);
    return Ok();
  }
  if (sub == "verify") {
    // The app runs this at every start: it touches nothing in the home.
    Warnings warnings;
    auto st = vault::BundleVerify(app, &warnings);
    PrintWarnings(warnings);
    if (!st) return st;
    Fprintf(stdout, "bundle verify OK\n");
    return Ok();
  }
  return Fail(Sprintf("bundle: 未知子命令 %s", sub));
}

}  // namespace varnox::cli
