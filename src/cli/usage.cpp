#include <cstdio>

#include "cli/entry.h"

namespace varnox::cli {

std::string UsageText() {
  static const char* const kBody =
      "\n"
      "Usage:\n"
      "  varnox <command> [arguments]\n"
      "\n"
      "Vault:\n"
      "  init\n"
      "  lock <src> <project>\n"
      "  work start <project> [ttl] [--full|--allow-sensitive] [--module name]... [--code CODE]\n"
      "  work stop <project>          (= settle)\n"
      "  settle <project>\n"
      "  verify <project> [--module name]\n"
      "  status [project]\n"
      "  export <project> <dest> [--outside] [--allow-sensitive] [--module name]...\n"
      "  release <project>\n"
      "  read <project> <relpath> [--out file]\n"
      "  rm <project>                 # 软删 → trash（可 restore）\n"
      "  restore <project>\n"
      "  trash\n"
      "  purge <project> --confirm DELETE-<project> [--force]\n"
      "  scan <path> [--strict]\n"
      "  verify-hash <project> [--gen]\n"
      "  agent <project> [--mode …] [--network …] [--module m] [--agent codex] [--agent-model m] [--no-settle] -- "
      "<cmd…>\n"
      "\n"
      "Grant / 闸门:\n"
      "  grant <project> --purpose work-start|release     # 仅签名 App 父进程（口径见 README）\n"
      "  gate doctor [--json]                             # 上传体检（含 control 链校验；--json 出机器可读报告）\n"
      "  gate reclaim --path <p>... [--stdin]             # 把指定路径的明文副本挪进 quarantine（可找回，不硬删）\n"
      "\n"
      "Sandbox / Agent:\n"
      "  sandbox profile --dir P [--mode …] [--network …]\n"
      "  sandbox run     --dir P [--mode …] [--network …] -- <cmd…>\n"
      "  sandbox doctor  --dir P [--mode …] [--network …]\n"
      "  agent-config list|apply|revert|status [--agent ID] [--port N]   # 改 Agent 配置以接管网关\n"
      "\n"
      "网关 / 按需会话:\n"
      "  gateway serve [--port N] [--upstream URL]   # 单网关：模型出口 + /session /file /settle\n"
      "  gateway status | token | test | stop [--port N]\n"
      "  ondemand serve [--port N] | status | stop\n"
      "\n"
      "密钥 / 口令 / 封装:\n"
      "  keys list | rotate <id> | rekey dek-<project> | heal-dek <project> | revoke <id>\n"
      "  acl status                      # 根秘密的钥匙串 ACL 加固状态（JSON）\n"
      "  passwd set | off | status\n"
      "  seal status | init | remove\n"
      "\n"
      "备份 / 完整性 / 恢复:\n"
      "  backup                       # 加密包 → ~/.varnox/backups/*.vxbk\n"
      "  bundle sign <app> | verify <app>\n"
      "  recover\n"
      "\n"
      "回收站 / 在场:\n"
      "  restore <project> | trash\n"
      "  presence enable | disable | status\n"
      "\n"
      "其他:\n"
      "  unlock <project>             # = work start --full\n"
      "  umount <project>             # = settle\n"
      "  version | help\n"
      "\n"
      "Modes: read-only | module-write | workspace-write | full\n"
      "Networks: none | gateway | loopback | all\n"
      "\n"
      "敏感操作口径与已知限制见 README 与 docs/history/REVIEW-7roles-20260927.md。\n";
  return std::string("Varnox - 国密项目加密（") + Version + "）\n" + kBody;
}

void printUsage() {
  std::string s = UsageText();
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace varnox::cli
