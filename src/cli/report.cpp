#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>
#include <vector>

#include "base/strutil.h"
#include "cli/entry.h"
#include "crypto/crypto.h"
#include "grant/grant.h"
#include "grant/parent_app.h"
#include "vault/keys/dek_access.h"
#include "vault/keys/passphrase.h"
#include "vault/session/settle.h"

namespace varnox::cli {
namespace {

// Diagnostic lines of the crypto library that users are not shown.
constexpr std::array<std::string_view, 5> kDiagMarkers = {"/tmp/GmSSL-", "sm4_cbc", "sm2_key.c", "sm2_sign.c",
                                                          "pem_read"};

// A hint is chosen by the first entry whose sentinel the error wraps or whose word its text
// holds. The words stay for the errors that carry no sentinel yet; every sentinel listed is
// wrapped only by errors whose text holds one of its entry's words, so both choose alike.
struct Hint {
  std::vector<const Error*> sentinels;
  std::vector<std::string_view> words;
  std::string_view text;
};

const std::vector<Hint>& Hints() {
  static const std::vector<Hint> hints = {
      {{&vault::ErrPassLocked, &vault::ErrBadPassphrase},
       {"口令"},
       "1) 输入正确口令  2) passwd status 查看是否启用  3) 忘口令用备份恢复（见 "
       "docs/history/RCA-dek-seal-20260924.md）"},
      {{},
       {"dek.seal", "封装密钥"},
       "1) varnox recover legacy（口令走 stdin/钥匙串）  2) 找备份 dek.env / 旧 seal.key  3) 有明文则重新入库"},
      {{&grant::ErrCodeInvalid}, {"授权码", "--code"}, "1) 在 App 发码  2) 60 秒内使用  3) 勿复用"},
      {{&vault::ErrStillWriting}, {"编辑中", "仍在写入"}, "1) 让 Agent 停止写  2) 等 5 秒  3) 无写入后 settle --force"},
      {{},
       {"禁止 rekey", "活跃工作会话", "会话残留", "残留会话"},
       "1) varnox settle <项目> 收工清会话  2) 再 keys rekey dek-<项目>  3) 重新 work start"},
      {{&crypto::ErrMAC},
       {"校验未通过", "MAC", "清单解封"},
       "1) varnox settle <项目> 清残留会话 DEK  2) varnox verify  3) 从 ~/.varnox/backups/*.vxbk 恢复；勿 purge"},
      {{&vault::ErrNotInitialized},
       {"未初始化", "master.vxk"},
       "1) varnox init 初始化库（App：点「初始化」）  2) 已有库从 ~/.varnox/backups 恢复 master.vxk  3) 再重试原命令"},
      {{&grant::ErrNotApp}, {"仅 App"}, "1) 在 Varnox 界面操作  2) 后台 CLI 不可代替 App 按钮"},
  };
  return hints;
}

constexpr std::string_view kDefaultHint = "varnox gate doctor / status；审计 ~/.varnox/audit/";

}  // namespace

std::string userError(const Error& err) {
  std::string text = err.message();
  for (auto marker : kDiagMarkers) {
    for (;;) {
      size_t at = text.find(marker);
      if (at == std::string::npos) break;
      size_t nl = text.find('\n', at + marker.size());
      if (nl == std::string::npos) {
        text.resize(at);
      } else {
        text.erase(at, nl - at + 1);
      }
    }
  }
  text = std::string(TrimSpace(text));
  if (text.rfind("error: ", 0) == 0) text.erase(0, 7);
  return text;
}

std::string nextSteps(const Error& err) {
  const std::string& raw = err.message();
  for (const auto& h : Hints()) {
    for (const Error* s : h.sentinels)
      if (Is(err, *s)) return std::string(h.text);
    for (auto w : h.words)
      if (raw.find(w) != std::string::npos) return std::string(h.text);
  }
  return std::string(kDefaultHint);
}

bool stderrIsTerminal() {
  struct stat st;
  if (fstat(2, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

}  // namespace varnox::cli
