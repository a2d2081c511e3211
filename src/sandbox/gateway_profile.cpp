#include "sandbox/gateway_profile.h"

#include <unistd.h>

#include <algorithm>

#include "base/filepath.h"
#include "base/strfmt.h"
#include "platform/parent_process.h"
#include "platform/sandbox_launcher.h"
#include "platform/tools.h"
#include "sandbox/profile.h"
#include "sandbox/protected.h"
#include "vxault/vxault.h"

extern char** environ;

namespace varnox::sandbox {
namespace {

#define VX_TRY(expr)                                       \
  do {                                                     \
    if (auto st_ = (expr); !st_) return Fail(st_.error()); \
  } while (0)

}  // namespace

Result<std::string> GatewayProfile(int port) {
  if (port < 1) port = kDefaultGatewayPort;
  const std::string home = userHome();
  const std::string R = canonical(vxault::Root());
  if (R.empty()) return Fail("sandbox: 网关库根解析失败");
  VX_TRY(safeSBPLPath(R));
  const std::string T = tempDir();
  const std::string K = canonical(filepath::Join({home, "Library", "Keychains"}));
  std::string out;
  auto line = [&](std::string_view s) {
    out += s;
    out += '\n';
  };
  auto path_line = [&](std::string_view fmt, const std::string& p) -> Status {
    if (auto s = safeSBPLPath(p); !s) return s;
    line(Sprintf(fmt, p));
    return Ok();
  };
  const std::string pbcopy = platform::MacToolPath(platform::Tool::Pbcopy);
  const std::string pbpaste = platform::MacToolPath(platform::Tool::Pbpaste);

  line(";; Varnox 网关档（常驻代理进程的文件系统收口）");
  line("(version 1)");
  line("(deny default (with message \"vx:sandbox-denied\"))");
  line("(allow process*)");
  line("(allow sysctl-read)");
  line("(allow mach-lookup)");
  line(Sprintf("(deny process-exec (literal \"%s\"))", pbcopy));
  line(Sprintf("(deny process-exec (literal \"%s\"))", pbpaste));
  line("(deny mach-lookup (global-name \"com.apple.pasteboard.1\"))");
  line("(deny mach-register (global-name \"com.apple.pasteboard.1\"))");
  line(";; ---- read（根放行 + 后面按清单拒）----");
  line("(allow file-read* (subpath \"/\"))");
  line("(allow file-read-metadata (subpath \"/\"))");
  line("(allow file-write* (literal \"/dev/null\"))");
  line(";; ---- write：只放行库内三个子目录 + tmp，其余整机不可写 ----");
  std::vector<std::string> writable{T, canonical(filepath::Join({R, "audit"})), canonical(filepath::Join({R, "run"})),
                                    canonical(filepath::Join({R, "gateway"}))};
  if (!K.empty()) writable.push_back(K);
  for (const auto& w : writable) VX_TRY(path_line("(allow file-write* (subpath \"%s\"))", w));
  // The mounted project API opens sessions, writes workspaces and settles: the store
  // directories it changes; seal/ and the files directly in the root stay read-only.
  line(";; ---- write：项目 API（/session /file /settle 与启动回收）改写的库内目录 ----");
  for (const char* d : {"plain", "vault", "control", "quarantine", "backups", "keystore"})
    VX_TRY(path_line("(allow file-write* (subpath \"%s\"))", canonical(filepath::Join({R, d}))));

  line(";; ---- deny(rw)：与 Agent 同一份敏感清单，剔掉库根 ----");
  std::vector<std::string> roots;
  for (const auto& r : vaultRoots(home, {})) roots.push_back(canonical(r));
  for (const auto& e : denyReadWritePaths(home, {})) {
    const std::string a = canonical(e.Path);
    VX_TRY(safeSBPLPath(a));
    if (std::find(roots.begin(), roots.end(), a) != roots.end()) {
      line(Sprintf(";; 库根本档不拒（网关必须解密）：%s", a));
    } else if (a == K || a.starts_with(K + "/")) {
      line(Sprintf(";; 钥匙串本档不拒（security 需直接打开钥匙串文件，实测 deny 会让写入被拒）：%s", a));
    } else {
      line(Sprintf(";; deny(rw) %s", e.Why));
      line(Sprintf("(deny file-read* (subpath \"%s\"))", a));
      line(Sprintf("(deny file-write* (subpath \"%s\"))", a));
      line(Sprintf("(deny file-write-unlink (require-all (literal \"%s\")))", a));
    }
  }
  for (const auto& e : denyWritePaths(home, "")) {
    const std::string a = canonical(e.Path);
    VX_TRY(safeSBPLPath(a));
    line(Sprintf(";; deny(w) %s", e.Why));
    line(Sprintf("(deny file-write* (subpath \"%s\"))", a));
  }
  line(";; ---- network ----");
  line("(deny network*)");
  line("(allow network-outbound)");
  line(Sprintf("(allow network* (local ip \"localhost:%d\"))", port));
  return out;
}

std::string absoluteStartPath(std::string_view start, std::string_view start_dir) {
  if (!start.empty() && start[0] == '/') return filepath::Clean(start);
  if (start.starts_with("./")) start.remove_prefix(2);
  return filepath::Join({start_dir, start});
}

Status SelfExecGateway(const std::vector<std::string>& args, int port) {
  auto profile = GatewayProfile(port);
  if (!profile) return Fail(profile.error());
  auto exe = platform::ProcessExecutablePath(getpid());
  if (!exe) return Fail(Errorf("sandbox: 取自身路径失败: %w", exe.error()));
  if (auto s = safeSBPLPath(*exe); !s) return s;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("VARNOX_GATEWAY_SANDBOXED=")) continue;  // replaced, never shadowed
    env.emplace_back(kv);
  }
  env.emplace_back("VARNOX_GATEWAY_SANDBOXED=1");
  std::vector<std::string> argv{*exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::ExecSandboxedProfileText(*profile, argv, env);
}

}  // namespace varnox::sandbox
