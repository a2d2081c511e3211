#include "sandbox/protected.h"

#include "base/filepath.h"
#include "sandbox/profile.h"
#include "vxault/vxault.h"

namespace varnox::sandbox {
namespace {

struct Row {
  const char* rel;
  bool file;
  const char* why;
};

constexpr char kVaultRootWhy[] =
    "本库根（master.vxk/dek.env/dek.seal/seal.key/audit/control）；工作区 plain/<id> 由后面的 carve-out 单独放行";

constexpr Row kReadWriteRows[] = {
    {".ssh", false, "SSH 私钥 / authorized_keys / known_hosts"},
    {".aws", false, "AWS CLI 凭据与配置（access key / session token）"},
    {".gnupg", false, "GnuPG 私钥环与信任库"},
    {".netrc", true, "netrc 明文主机口令（curl/git/ftp 自动读取）"},
    {".git-credentials", true, "git credential store 明文 token"},
    {".docker", false, "Docker 登录凭据（config.json auths）"},
    {".kube", false, "kubeconfig：集群证书与 token"},
    {".config/gh", false, "GitHub CLI 配置与 OAuth token"},
    {"Library/Keychains", false, "登录钥匙串 login.keychain-db 与条目库：同用户 security 一条命令即可导出全部密码"},
    {"Library/Cookies", false, "系统 Cookie 库（会话登录态）"},
    {"Library/HTTPStorages", false, "各 App 的 HTTP 存储（Cookie/会话）"},
    {"Library/Safari", false, "Safari 历史、书签与表单数据"},
    {"Library/WebKit", false, "WebKit 本地存储与会话数据"},
    {"Library/Messages", false, "iMessage/短信聊天记录与附件"},
    {"Library/Mail", false, "邮件库（正文与附件）"},
    {"Library/Accounts", false, "系统账户库（各互联网账户凭据）"},
    {"Library/Calendars", false, "日历数据（个人日程）"},
    {"Library/Reminders", false, "提醒事项数据"},
    {"Library/Contacts", false, "通讯录（个人信息）"},
    {"Documents", false, "个人文档（sweep/gate 在沙箱外扫描；沙箱内无放行理由）"},
    {"Desktop", false, "桌面文件（个人文档与明文副本常见落点）"},
    {"Downloads", false, "下载目录（明文副本最常见的落点）"},
    {"Library/Mobile Documents", false, "iCloud Drive 本地副本"},
    {"Library/CloudStorage", false, "第三方云盘本地副本（Dropbox/OneDrive/Google Drive）"},
    {"Pictures", false, "照片与截图（可能含屏幕内容）"},
    {"Movies", false, "影片与录屏（可能含屏幕内容）"},
    {"Music", false, "音乐库（个人文件）"},
    {".Trash", false, "废纸篓：用户删掉的明文副本仍在这里"},
    {"Library/Logs", false, "应用日志（常含路径/内容片段）"},
    {"Library/Caches/com.apple.Safari", false, "Safari 缓存（浏览内容）"},
    {"Library/Caches/com.apple.Safari.SafeBrowsing", false, "Safari 安全浏览缓存（浏览痕迹）"},
    {"Library/Caches/Google", false, "Chrome 缓存（浏览内容）"},
    {"Library/Caches/Firefox", false, "Firefox 缓存（浏览内容）"},
    {"Library/Caches/com.apple.Messages", false, "信息 App 缓存（聊天内容）"},
    {".pgpass", true, "PostgreSQL 明文口令文件"},
    {".authinfo", true, "authinfo 明文主机口令（Emacs/Gnus 等）"},
    {".s3cfg", true, "s3cmd 配置（含 access/secret key）"},
    {".my.cnf", true, "MySQL 客户端配置（含口令）"},
    {".config/rclone", false, "rclone 远端配置（各云盘 token）"},
    {".config/huggingface", false, "Hugging Face token"},
    {".local/share/keyrings", false, "GNOME 钥匙环（口令库）"},
    {"Library/Application Support", false,
     "Chrome/Brave/Edge/Chromium 的 Login Data 与 Cookies、各 IM/编辑器/AI CLI 的 token 与本地库（本机实测存在 "
     "Google/BraveSoftware/Microsoft/Claude/Codex 等）"},
    {"Library/Containers", false, "沙箱化 App 容器数据（Safari/微信/备忘录等）"},
    {"Library/Group Containers", false, "App 组共享容器（含各 App 凭据与数据）"},
    {".npmrc", true, "npm registry token"},
    {".pypirc", true, "PyPI 上传凭据"},
    {".cargo/credentials.toml", true, "crates.io 发布 token"},
    {".cargo/credentials", true, "crates.io 发布 token（旧文件名）"},
    {".config/gcloud", false, "gcloud 凭据与配置"},
    {".config/git/credentials", true, "git credential store 明文 token（XDG 位置）"},
    {".config/containers/auth.json", true, "Podman/容器 registry 登录凭据"},
    {".config/sops", false, "sops 密钥（age/PGP）"},
    {".config/age", false, "age 私钥"},
    {".config/hub", true, "hub（GitHub）OAuth token"},
    {".terraform.d/credentials.tfrc.json", true, "Terraform Cloud token"},
    {".m2/settings.xml", true, "Maven 仓库凭据"},
    {".m2/settings-security.xml", true, "Maven 主口令"},
    {".gradle/gradle.properties", true, "Gradle 属性（常含仓库口令/签名密钥）"},
    {".vault-token", true, "HashiCorp Vault token"},
    {".zsh_history", true, "shell 历史（常含导出的 token/口令）"},
    {".bash_history", true, "shell 历史（常含导出的 token/口令）"},
    {".zsh_sessions", false, "zsh 会话记录（历史 + 终端输出）"},
    {".claude", true, "Claude Code 配置与会话（含 token）"},
    {".codex", true, "Codex CLI 配置与登录凭据"},
    {".kimi-code/config.toml", true, "Kimi CLI 真实配置（内含厂商 base_url + api_key）"},
    {".kimi-code/config.toml.bak", true, "Kimi CLI 配置备份（同上一条，含厂商 key）"},
    {".minimax/config.yaml", true, "MiniMax CLI 配置（内含厂商 key）"},
    {".pi/agent/auth.json", true, "pi agent 登录凭据"},
    {".config/tuvocode/tuvocode.jsonc", true, "Tuvo Code 真实配置（内含厂商 apiKey）"},
    {".config/tuvocode/tuvocode.json", true, "Tuvo Code 真实配置（内含厂商 apiKey）"},
    {".local/share/tuvocode/auth.json", true, "Tuvo Code 登录凭据"},
    {".zcode/v2/provider_config.json", true, "ZCode provider 注册表（内含各厂商 apiKey）"},
    {".zcode/v2/credentials.json", true, "ZCode 账号凭据"},
    {".workbuddy/models.json", true, "WorkBuddy 模型配置（内含厂商 key）"},
    {".workbuddy/keyblob", true, "WorkBuddy 账号凭据（加密槽）"},
    {".cursor", true, "Cursor 配置与登录态"},
    {".gemini", true, "Gemini CLI 配置与 OAuth 凭据"},
    {".config/op", true, "1Password CLI 配置与会话"},
    {".boto", true, "boto/gsutil 凭据"},
    {".aws/credentials", true, "AWS 凭据文件（若 .aws 未整体拒绝时的单文件兜底）"},
    {".config/gh/hosts.yml", true, "GitHub CLI token（目录级已拒，单文件兜底）"},
    {".netrc.gpg", true, "加密 netrc（可被 gpg-agent 缓存解开）"},
    {".config/gcloud/credentials.db", true, "gcloud 凭据库（目录级已拒，单文件兜底）"},
};
static_assert(std::size(kReadWriteRows) == kFixedReadWriteRows);

constexpr Row kWriteRows[] = {
    {".zshrc", true, "shell 启动文件：写入即持久化任意代码"},
    {".zshenv", true, "zsh 非交互也读：写入即持久化（审计 C-15）"},
    {".bashrc", true, "同上"},
    {".zprofile", true, "同上"},
    {".bash_profile", true, "同上"},
    {".profile", true, "同上"},
    {".zlogin", true, "zsh 登录脚本：写入即持久化"},
    {".zlogout", true, "zsh 登录/退出脚本：写入即持久化"},
    {".bash_logout", true, "bash 退出脚本：写入即持久化"},
    {".tmux.conf", true, "tmux 配置：新建会话即执行"},
    {".config/fish", false, "fish 配置目录：写入即持久化"},
    {".config/nushell", false, "nushell 配置目录：写入即持久化"},
    {".gitconfig", true, "git 全局配置：可被注入 hooks/credential helper"},
    {".config/git/config", true, "git XDG 配置：core.hooksPath/credential helper"},
    {"Library/LaunchAgents", true, "launchd 用户级持久化（开机自启）"},
};

constexpr Row kWorkDirWriteRows[] = {
    {".git/hooks", false, "工作区内 git hooks：写入即持久化（commit 即执行）"},
    {".git/config", true, "工作区内 git config：可被注入 core.hooksPath"},
};

}  // namespace

std::vector<std::string> vaultRoots(std::string_view home, const std::vector<std::string>& extra) {
  std::vector<std::string> candidates{vxault::Root(), filepath::Join({home, ".varnox"})};
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  std::vector<std::string> roots, seen;
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    std::string canon = canonical(c);
    bool dup = false;
    for (const auto& s : seen) dup = dup || s == canon;
    if (dup) continue;
    seen.push_back(canon);
    roots.push_back(c);
  }
  return roots;
}

std::vector<denyEntry> denyReadWritePaths(std::string_view home, const std::vector<std::string>& extra) {
  std::vector<denyEntry> out;
  for (auto& r : vaultRoots(home, extra)) out.push_back({r, false, kVaultRootWhy});
  for (const auto& row : kReadWriteRows) out.push_back({filepath::Join({home, row.rel}), row.file, row.why});
  return out;
}

std::vector<denyEntry> denyWritePaths(std::string_view home, std::string_view workdir) {
  std::vector<denyEntry> out;
  for (const auto& row : kWriteRows) out.push_back({filepath::Join({home, row.rel}), row.file, row.why});
  if (!workdir.empty()) {
    for (const auto& row : kWorkDirWriteRows) out.push_back({filepath::Join({workdir, row.rel}), row.file, row.why});
  }
  return out;
}

}  // namespace varnox::sandbox
