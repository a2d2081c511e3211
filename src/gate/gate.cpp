#include "gate/gate.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "audit/audit.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "crypto/crypto.h"
#include "gateway/mask_rules.h"
#include "keychain/keychain.h"
#include "leakroots/leakroots.h"
#include "leakscan/leakscan.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "safewalk/safewalk.h"
#include "vaultdirs/vaultdirs.h"

namespace varnox::gate {
namespace {

using filepath::Join;

constexpr const char* kFullDiskAccessLink = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
constexpr int64_t kMaxSmallFile = int64_t(16) << 20;  // markers, metadata, run and gateway files
constexpr int kWalkDepth = 64;

// The content of the regular file at path, opened without blocking so that a FIFO or device
// planted under a known name cannot stall the report; none when it is not regular, cannot be
// read or is larger than limit.
std::optional<std::string> readRegular(const std::string& path, int64_t limit = kMaxSmallFile) {
  int64_t size = 0;
  auto fd = safewalk::OpenRegular(path, &size);
  if (!fd) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || static_cast<int64_t>(out.size()) + n > limit) {
      ::close(*fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return out;
}

// The names in dir in byte order; none when it cannot be listed.
std::optional<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> names(const std::string& dir) { return listDir(dir).value_or(std::vector<std::string>{}); }

bool lstatOK(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0; }
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}
bool isRealDir(const std::string& path) {
  struct stat st {};
  return lstatOK(path, &st) && S_ISDIR(st.st_mode);
}

std::string octal(mode_t m) { return fmt::format("{:o}", m & 0777); }
bool openToOthers(mode_t m) { return (m & 077) != 0; }

// A time as a record stores it: RFC 3339 text, kept with the offset it was written with.
struct StoredTime {
  bool zero = true;
  TimePoint at{};
  int offsetSeconds = 0;
};

// Decodes a JSON time member the way the records are read: absent or null is the zero time,
// a string must be RFC 3339, anything else fails.
std::optional<StoredTime> decodeTime(const nlohmann::json& obj, const char* key) {
  StoredTime t;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return t;
  if (!it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.starts_with("0001-01-01T00:00:00") && (s.ends_with("Z") || s.ends_with("+00:00"))) return t;
  auto at = ParseRFC3339(s);
  if (!at) return std::nullopt;
  t.zero = false;
  t.at = *at;
  // Nanosecond time points end in 2262 and begin in 1677: clamp the years beyond.
  int year = std::atoi(s.substr(0, 4).c_str());
  if (year >= 2262) t.at = TimePoint::max();
  if (year <= 1677) t.at = TimePoint::min();
  if (s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') && s[s.size() - 3] == ':') {
    int hh = std::atoi(s.substr(s.size() - 5, 2).c_str());
    int mm = std::atoi(s.substr(s.size() - 2, 2).c_str());
    t.offsetSeconds = (hh * 3600 + mm * 60) * (s[s.size() - 6] == '-' ? -1 : 1);
  }
  return t;
}

// RFC 3339 to the second, in the offset the time was stored with.
std::string formatStored(const StoredTime& t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.at).time_since_epoch().count() + t.offsetSeconds;
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (t.offsetSeconds == 0) return out + "Z";
  int off = std::abs(t.offsetSeconds);
  return out + fmt::format("{}{:02d}:{:02d}", t.offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
}

// Parses text as a JSON object (null counts as an empty one); none for anything else.
std::optional<nlohmann::json> decodeObject(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

Finding fixed(std::string id, std::string level, std::string title, bool fixable, std::string fix) {
  Finding f;
  f.ID = std::move(id);
  f.Level = std::move(level);
  f.Title = std::move(title);
  f.Fixable = fixable;
  f.Fix = std::move(fix);
  return f;
}

// Counts the non-directory entries below dir (links not followed) for which keep holds.
template <class Keep>
int countBelow(const std::string& dir, int depth, const Keep& keep) {
  if (depth > 256) return 0;
  auto list = listDir(dir);
  if (!list) return 0;
  int n = 0;
  for (const auto& name : *list) {
    std::string p = dir + "/" + name;
    struct stat st {};
    if (!lstatOK(p, &st)) continue;
    if (S_ISDIR(st.st_mode)) {
      n += countBelow(p, depth + 1, keep);
    } else if (keep(name, st)) {
      ++n;
    }
  }
  return n;
}

std::string resolvedOr(const std::string& p) { return fsutil::RealPath(p).value_or(p); }

}  // namespace

Paths FromRoot(const std::string& root) {
  return {root, Join({root, "plain"}), Join({root, "backups"}), Join({root, "audit"})};
}

std::string sm3Hex(std::string_view data) { return HexEncode(crypto::SM3(data)); }

int countBizFiles(const std::string& dir) {
  return countBelow(dir, 0, [](const std::string& name, const struct stat&) {
    return !name.starts_with(".varnox") && !name.starts_with("._");
  });
}

bool processAlive(pid_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0;
}

bool sameOrAncestor(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::string ca = filepath::Clean(a), cb = filepath::Clean(b);
  if (ca == cb) return true;
  auto rel = filepath::Rel(ca, cb);
  if (!rel || *rel == ".." || rel->starts_with("../")) return false;
  return true;
}

namespace {
bool keyWalk(const std::string& p) {
  struct stat st {};
  if (!lstatOK(p, &st)) return false;
  if (!S_ISDIR(st.st_mode)) {
    std::string base = filepath::Base(p);
    return base == "master.vxk" || base == "seal.key" || base == ".pass";
  }
  if (std::count(p.begin(), p.end(), '/') > 32) return false;
  auto list = listDir(p);
  if (!list) return false;
  for (const auto& name : *list)
    if (keyWalk(p + "/" + name)) return true;
  return false;
}
}  // namespace

bool holdsKeyMaterial(const std::string& p) { return keyWalk(p); }

bool cloudSynced(const std::string& dir, std::map<std::string, bool>& cache) {
  if (auto it = cache.find(dir); it != cache.end()) return it->second;
  bool synced = false;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    for (const char* sub : {"Library/Mobile Documents", "Library/CloudStorage"}) {
      std::string base = Join({home, sub});
      if (dir == base || dir.starts_with(base + "/")) synced = true;
    }
  }
  if (!synced) {
    auto r = platform::Run(
        {.argv = {platform::ToolPath(platform::Tool::Xattr), "-p", "com.apple.file-provider-domain-id", dir},
         .timeout = std::chrono::seconds(1)});
    synced = r && !r->timed_out && r->exit_code == 0 && !TrimSpace(r->out).empty();
  }
  cache[dir] = synced;
  return synced;
}

// Check 1.
std::vector<Finding> scanVaultInitialized(const Paths& p) {
  if (p.Root.empty()) return {};
  struct stat st {};
  if (::stat(Join({p.Root, "master.vxk"}).c_str(), &st) == 0) return {};
  if (::stat(p.Root.c_str(), &st) != 0) return {};
  bool structure = false;
  for (const auto& d :
       {Join({p.Root, "vault"}), p.Plain, p.Backups, p.AuditDir, Join({p.Root, "keystore"}), Join({p.Root, "seal"})})
    if (exists(d)) structure = true;
  if (!structure) return {};
  Finding f =
      fixed("vault-not-initialized", "high", "库未初始化（缺 master.vxk）", true,
            "运行 varnox init（App：点「初始化」）；若该库曾初始化过，从 " + p.Backups +
                " 恢复 master.vxk（缺 master 时 lock 会 fail-loud 拒绝、verify/work start 必败、keys heal-dek 无效）");
  f.Detail = p.Root + " 有库结构但缺 master.vxk：缺什么=master 信封；怎么修=" + f.Fix;
  return {f};
}

// Check 2.
std::vector<Finding> scanPlaintextResidue(const Paths& p) {
  std::vector<Finding> out;
  auto now = Now();
  for (const auto& d : names(p.Plain)) {
    std::string ws = Join({p.Plain, d});
    if (!isRealDir(ws)) continue;
    std::string marker = Join({p.Plain, ".varnox-active-" + d});
    auto text = readRegular(marker);
    if (!text) {
      int count = countBizFiles(ws);
      if (count > 0) {
        Finding f = fixed("plaintext-residue", "high", "明文残留", true, "settle 或手动清理（业务类不可自动删）");
        f.Detail = fmt::format("{} 无会话标记但存在 {} 个业务文件", ws, count);
        out.push_back(f);
      }
      continue;
    }
    auto obj = decodeObject(*text);
    std::optional<StoredTime> expires;
    bool materializing = false, ok = false;
    if (obj) {
      expires = decodeTime(*obj, "expires_at");
      auto m = obj->find("materializing");
      bool mOK = m == obj->end() || m->is_null() || m->is_boolean();
      if (mOK && m != obj->end() && m->is_boolean()) materializing = m->get<bool>();
      ok = expires.has_value() && mOK;
    }
    if (!ok) {
      Finding f = fixed("plaintext-session-corrupt", "high", "会话标记损坏的明文残留", false,
                        "[manual] varnox settle " + d + "（若拒绝则手工清理）");
      f.Detail = marker + " 无法解析，无法判断会话是否仍有效";
      out.push_back(f);
    } else if (materializing) {
      Finding f = fixed("plaintext-materializing", "high", "会话物化中断的明文残留", false,
                        "[manual] varnox settle 会拒绝；重新 work start（先 quarantine）或手工清理");
      f.Detail = ws + "：work start 未完成（materializing=true），明文只有半套且不会自动收工";
      out.push_back(f);
    } else if (!expires->zero && expires->at < now) {
      Finding f = fixed("plaintext-session-expired", "high", "过期会话明文残留", false,
                        "[manual] 运行任意 varnox 命令触发自动收工；或 varnox settle " + d);
      f.Detail = ws + "：会话已于 " + formatStored(*expires) + " 过期但明文仍在（App 未运行/崩溃时不会自动收工）";
      out.push_back(f);
    }
  }
  for (const auto& n : names(p.Backups)) {
    if (n.starts_with("zcode-config") || n.starts_with("export-") || n.ends_with(".plain") || n == "work-probe") {
      Finding f = fixed("plaintext-residue", "high", "备份/导出明文残留", false, "[manual] 确认后 lock 或删除");
      f.Detail = Join({p.Backups, n});
      out.push_back(f);
    }
  }
  return out;
}

// Check 3, one stream.
std::vector<Finding> chainFindings(const std::string& name, const std::string& stream) {
  std::string anchor = stream.substr(0, stream.size() - std::string_view(".jsonl").size()) + ".anchor";
  struct stat st {};
  if (::stat(stream.c_str(), &st) != 0) {
    if (errno == ENOENT && exists(anchor)) {
      Finding f = fixed("audit-stream-missing-" + name, "mid", name + " 审计流缺失", false, "");
      f.Detail = stream + " 不存在，但锚点 " + anchor + " 仍存在：无法证明未被删/截断";
      return {f};
    }
    return {};
  }
  // A FIFO or device under the stream's name is no stream the report may wait on.
  if (!S_ISREG(st.st_mode)) return {};
  auto chain = audit::VerifyChain(stream);
  if (chain.broken) {
    Finding f = fixed("audit-chain-break-" + name, "high", name + " 审计链断裂", false, "");
    f.Detail = fmt::format("{}:{} {}", stream, chain.line, chain.reason);
    return {f};
  }
  struct stat ast {};
  bool anchorThere = ::stat(anchor.c_str(), &ast) == 0;
  if (anchorThere && !S_ISREG(ast.st_mode)) return {};
  auto a = audit::ReadAnchor(stream);
  if (a && !a->has_value()) {
    if (audit::HasChainLine(stream)) {
      Finding f = fixed("audit-anchor-missing-" + name, "low", name + " 审计锚点缺失", false, "");
      f.Detail = stream + " 有哈希链但没有锚点 " + anchor + "：无法证明头部未被截断";
      return {f};
    }
    return {};
  }
  if (!a) return {};
  auto check = audit::VerifyAnchor(stream);
  if (check.mismatch) {
    Finding f = fixed("audit-anchor-break-" + name, "high", name + " 审计链头被截断", false, "");
    f.Detail = stream + "：" + check.reason + "（锚点 " + anchor + "）";
    return {f};
  }
  return {};
}

std::vector<Finding> scanAuditChains(const Paths& p) {
  std::vector<Finding> out;
  for (const char* name : {"control", "vault", "gateway", "agent", "app"}) {
    auto f = chainFindings(name, Join({p.AuditDir, std::string(name) + ".jsonl"}));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Check 4.
std::vector<Finding> scanGatewaySandbox(const Paths& p) {
  auto text = readRegular(Join({p.Root, "run", "gateway.sandbox"}));
  if (!text) return {};
  std::map<std::string, std::string> kv;
  size_t pos = 0;
  while (pos <= text->size()) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line = TrimSpace(std::string_view(*text).substr(pos, nl - pos));
    if (auto eq = line.find('='); eq != std::string_view::npos)
      kv[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    pos = nl + 1;
  }
  const std::string& pidText = kv["pid"];
  if (pidText.empty()) return {};
  size_t i = (pidText[0] == '+' || pidText[0] == '-') ? 1 : 0;
  if (i == pidText.size() || pidText.size() > 19 ||
      !std::all_of(pidText.begin() + static_cast<long>(i), pidText.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  long long pid = std::strtoll(pidText.c_str(), nullptr, 10);
  if (pid > INT32_MAX || !processAlive(static_cast<pid_t>(pid))) return {};
  if (kv.contains("sandboxed") && kv["sandboxed"] == "on") return {};
  Finding f = fixed("gateway-sandbox-off", "mid", "网关未套 Seatbelt（常驻转发进程无沙箱）", true,
                    "正常情况下 serve 会自动套上网关档；若启动失败请看网关日志，应急可显式设 VARNOX_GATEWAY_SANDBOX=0 "
                    "关闭（不建议，等于退回无防护）");
  f.Detail = "网关是唯一常驻的出网转发进程，此前不受任何文件系统收口；攻破即等于用户级代码执行。" + f.Fix;
  return {f};
}

// Check 5.
std::vector<Finding> scanLeakRootAccess() {
  std::vector<Finding> out;
  for (const auto& a : leakroots::Probe(leakroots::Roots())) {
    if (!a.Denied) continue;
    Finding f = fixed("leak-root-denied", "high", "巡检根被系统拒绝访问（需要授权）", false, "");
    f.Detail = a.Root + "：" + a.Reason + "；巡检没有覆盖这个目录，明文副本可能仍在外。" +
               "授权：系统设置 → 隐私与安全性 → 完全磁盘访问权限（" + kFullDiskAccessLink + "）";
    f.Path = a.Root;
    out.push_back(f);
  }
  return out;
}

// Check 6.
std::vector<Finding> scanPlainLeakOutside(const Paths& p) {
  std::vector<leakscan::Target> targets;
  for (const auto& d : names(p.Plain)) {
    std::string ws = Join({p.Plain, d});
    if (!isRealDir(ws)) continue;
    (void)safewalk::Walk(ws, kWalkDepth, [&](const std::string& path, const safewalk::Entry& e) -> Status {
      // Streamed through the bounded hash: never held whole, never waited on past 2 s; empty
      // files give no sum and so are never targets.
      if (auto sum = leakscan::HashFile(path)) targets.push_back({e.name, *sum, "", ""});
      return Ok();
    });
  }
  std::string vaultDir = Join({p.Root, "vault"});
  for (const auto& entry : names(vaultDir)) {
    if (entry.starts_with(".") || !isRealDir(Join({vaultDir, entry}))) continue;
    auto text = readRegular(Join({vaultDir, entry, "meta.json"}));
    if (!text) continue;
    auto obj = decodeObject(*text);
    if (!obj) continue;
    auto id = obj->find("id");
    auto hashes = obj->find("content_hashes");
    if (id != obj->end() && !id->is_null() && !id->is_string()) continue;
    if (hashes != obj->end() && !hashes->is_null() && !hashes->is_object()) continue;
    std::string project = id != obj->end() && id->is_string() ? id->get<std::string>() : "";
    if (hashes == obj->end() || hashes->is_null()) continue;
    bool ok = std::all_of(hashes->begin(), hashes->end(), [](const auto& v) { return v.is_string(); });
    if (!ok) continue;
    for (auto it = hashes->begin(); it != hashes->end(); ++it)
      targets.push_back({filepath::Base(it.key()), it.value().get<std::string>(), project, it.key()});
  }
  if (targets.empty()) return {};
  // The home root is never searched for copies of itself, even when it lies inside a root.
  auto result = leakscan::Scan(targets, leakroots::Roots(), 0, 0, 0, 0, true, {resolvedOr(p.Root)});
  std::vector<Finding> out;
  std::map<std::string, bool> cache;
  for (const auto& hit : result.Hits) {
    Finding f = fixed("plain-copy-leak", "high", "明文副本外泄", false,
                      "[manual] 确认后删除副本；Agent 必须用 varnox agent 沙箱运行");
    if (!hit.Project.empty())
      f.Detail = fmt::format("{} 与项目 {} 的 {} 同内容（收工后副本）", hit.Path, hit.Project, hit.Match);
    else
      f.Detail = hit.Path + " 与 plain 内 " + filepath::Base(hit.Path) + " 同内容";
    if (cloudSynced(filepath::Dir(hit.Path), cache))
      f.Detail += "；⚠ 该目录在 iCloud/云盘同步域内：本地删除无法撤回云端/其他设备副本";
    f.Path = hit.Path;
    f.Project = hit.Project;
    out.push_back(f);
  }
  return out;
}

// Check 7.
std::vector<Finding> scanVaultRootStray(const Paths& p) {
  std::vector<Finding> out;
  std::string dek = Join({p.Root, "dek.env"});
  if (exists(dek)) {
    Finding f = fixed("vault-root-stray", "high", "库根内有明文 DEK", false,
                      "[manual] 确认无在用会话后删除；并追查是哪条路径把它落到库根的");
    f.Detail = dek + "：dek.env 是**明文**数据密钥，必须只存在于会话工作区与内存。";
    out.push_back(f);
  }
  std::string agentHome = Join({p.Root, "run", "agent-home"});
  if (auto l = listDir(agentHome); l && !l->empty()) {
    Finding f =
        fixed("vault-root-stray", "low", "库根内残留 Agent 私有 HOME", false, "[manual] 确认没有 agent 在跑之后清空");
    f.Detail = agentHome + " 非空（正常只在 agent 运行期间存在）。强杀会留下 Agent 的会话历史与缓存。";
    out.push_back(f);
  }
  std::string tmp = Join({p.Root, "run", "tmp"});
  if (auto l = listDir(tmp); l && !l->empty()) {
    Finding f = fixed("vault-root-stray", "low", "库根内残留打包临时目录", false,
                      "[manual] 确认无 backup/restore 在跑之后清空");
    f.Detail = tmp + " 非空（正常只在 backup/restore 执行期间存在）。强杀会留下含 seal.key 的整包。";
    out.push_back(f);
  }
  return out;
}

// Check 8.
std::vector<Finding> scanTempResidue(const Paths& p) {
  std::string root = resolvedOr(p.Root);
  std::vector<std::string> dirs;
  const char* tmpdir = std::getenv("TMPDIR");
  dirs.push_back(tmpdir && *tmpdir ? tmpdir : "/tmp");
  dirs.push_back("/tmp");
  std::vector<std::string> seen;
  std::vector<Finding> out;
  for (const auto& d : dirs) {
    std::string r = resolvedOr(d);
    if (std::find(seen.begin(), seen.end(), r) != seen.end()) continue;
    seen.push_back(r);
    auto list = listDir(r);
    if (!list) continue;
    for (const auto& name : *list) {
      if (name.size() < 2 || !name.starts_with("vx")) continue;
      std::string entry = Join({r, name});
      if (sameOrAncestor(entry, root) || !holdsKeyMaterial(entry)) continue;
      Finding f =
          fixed("temp-key-material", "high", "临时目录残留密钥材料", false, "[manual] 确认无在用进程后删除该目录");
      f.Detail = entry + " 含 master.vxk / seal.key / 隔离钥匙串等。成因：进程被强杀时 defer 清理不执行。";
      out.push_back(f);
    }
  }
  return out;
}

// Check 9.
std::vector<Finding> scanPlainPerms(const Paths& p) {
  auto list = listDir(p.Plain);
  if (!list) return {};
  std::vector<Finding> out;
  for (const auto& w : *list) {
    std::string ws = Join({p.Plain, w});
    if (w.starts_with(".") || !isRealDir(ws)) continue;
    int count = countBelow(ws, 0, [](const std::string&, const struct stat& st) { return openToOthers(st.st_mode); });
    if (count == 0) continue;
    Finding f = fixed("plain-perm-exposed", "high", "明文工作区存在组/其他可读的文件", false,
                      "[manual] chmod -R go-rwx " + ws + "；新开的会话已自动按 077 生成");
    f.Detail = fmt::format("{}：{} 个文件带组/其他读权限（应为仅属主可读）；同机其他账户可读到已解密内容。", ws, count);
    out.push_back(f);
  }
  return out;
}

// Check 10.
std::vector<Finding> scanVaultDirPerms(const Paths& p) {
  std::vector<std::string> items;
  for (const auto& d : vaultdirs::Existing(p.Root)) {
    struct stat st {};
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && openToOthers(st.st_mode))
      items.push_back(d + "(" + octal(st.st_mode) + ")");
  }
  if (items.empty()) return {};
  Finding f = fixed(
      "vault-dir-perm-open", "mid", "库根或库目录对同机其他账户可读", true,
      "自 0.12.4+ 起，库根与顶层库目录会在**每条 varnox 命令**运行时自动收紧；若仍在，手工执行 chmod 700 上述目录");
  f.Detail = fmt::format("共 {} 个目录带组/其他位：{}", items.size(), fmt::join(items, "、"));
  return {f};
}

// Check 11.
std::vector<Finding> scanGatewayHygiene(const Paths& p) {
  std::vector<Finding> out;
  std::string dir = Join({p.Root, "gateway"});
  if (auto text = readRegular(Join({dir, "transformer.json"}))) {
    if (auto obj = decodeObject(*text)) {
      bool decoded = true, enabled = false;
      auto t = obj->find("transformer");
      if (t != obj->end() && !t->is_null()) {
        if (!t->is_object()) {
          decoded = false;
        } else if (auto e = t->find("enabled"); e != t->end() && !e->is_null()) {
          if (e->is_boolean())
            enabled = e->get<bool>();
          else
            decoded = false;
        }
      }
      if (decoded && !enabled) {
        Finding f =
            fixed("gateway-mask-disabled", "mid", "网关出口变形已关闭", true,
                  "[manual] 在 App「网关」页重新打开「出口变形」（或把 transformer.json 改成 \"enabled\": true）");
        f.Detail = "transformer.json 的 transformer.enabled=false：Agent 出站请求的密钥/语义敏感值将**原样**发往上游。";
        out.push_back(f);
      }
    }
  }
  if (auto text = readRegular(Join({dir, "mask_patterns.txt"}))) {
    std::vector<std::string> items;
    size_t pos = 0;
    int lineNo = 0;
    while (pos <= text->size()) {
      size_t nl = text->find('\n', pos);
      if (nl == std::string::npos) nl = text->size();
      ++lineNo;
      std::string_view line = TrimSpace(std::string_view(*text).substr(pos, nl - pos));
      if (!line.empty() && !line.starts_with("#") && !gateway::CompileMaskPattern(line))
        items.push_back(fmt::format("第 {} 行", lineNo));
      pos = nl + 1;
    }
    if (!items.empty()) {
      Finding f = fixed("gateway-mask-rule-invalid", "low", "自定义掩码规则有无法编译的行", false,
                        "[manual] 修正 mask_patterns.txt 中的正则（或删掉该行）");
      f.Detail =
          fmt::format("{}", fmt::join(items, "、")) + " 的正则编译失败，加载时被**静默跳过**（该条规则实际不生效）。";
      out.push_back(f);
    }
  }
  std::string ups = Join({dir, "upstreams.json"});
  struct stat st {};
  if (::stat(ups.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && openToOthers(st.st_mode)) {
    Finding f = fixed("gateway-upstreams-perm", "high", "上游密钥文件对同机其他账户可读", true,
                      "[manual] chmod 600 " + ups + "；下次保存上游配置会自动按 0600 写");
    f.Detail = ups + " 权限 " + octal(st.st_mode) + "：文件内含真实上游 API key，组/其他位应清零。";
    out.push_back(f);
  }
  std::string token = Join({dir, "token"});
  if (exists(token) && !keychain::IsolatedHome()) {
    Finding f = fixed("gateway-token-plaintext", "mid", "网关 Bearer 存在明文文件（钥匙串不可用降级）", false,
                      "[manual] 解锁登录钥匙串后重启网关（ResolveToken 会自动迁移并删除明文文件）；审计里应有 "
                      "ResolveToken 的降级警告");
    f.Detail = token + " 存在：正常部署 Bearer 应在登录钥匙串；明文文件是钥匙串不可用时的降级路径（同用户可读）。";
    out.push_back(f);
  }
  return out;
}

// Check 12.
std::vector<Finding> scanManagedFilePerms(const Paths& p) {
  std::vector<Finding> out;
  auto managed = [&](const std::string& dir, const std::string& level, bool root) {
    auto list = listDir(dir);
    if (!list) return;
    for (const auto& name : *list) {
      std::string path = Join({dir, name});
      struct stat st {};
      if (!lstatOK(path, &st) || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode) || !openToOthers(st.st_mode)) continue;
      Finding f = root ? fixed("managed-file-perm", "high", "库根敏感文件对同组/其他账户可读", true,
                               "下次运行任意 varnox 命令会自动收紧；或 chmod 600")
                       : fixed("managed-file-perm", level, "敏感文件对同组/其他账户可读", true,
                               "下次运行任意 varnox 命令会自动收紧（TightenExisting）；或 chmod 600 " + path);
      f.Detail = path + " 权限 " + octal(st.st_mode) + "（应 0600）";
      out.push_back(f);
    }
  };
  managed(p.AuditDir, "mid", false);
  managed(Join({p.Root, "logs"}), "mid", false);
  managed(Join({p.Root, "gateway"}), "mid", false);
  managed(Join({p.Root, "seal"}), "high", false);
  managed(Join({p.Root, "keystore"}), "high", false);
  managed(p.Root, "high", true);
  return out;
}

// Check 13.
std::vector<Finding> scanStagingTrash(const Paths& p) {
  std::vector<Finding> out;
  auto now = Now();
  auto mtime = [](const struct stat& st) {
    return TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  };
  std::string staging = Join({p.Root, "vault", ".staging"});
  for (const auto& name : names(staging)) {
    std::string path = Join({staging, name});
    struct stat st {};
    if (!lstatOK(path, &st) || !S_ISDIR(st.st_mode)) continue;
    auto age = now - mtime(st);
    if (age < std::chrono::hours(1)) continue;
    Finding f = fixed("staging-residue-" + name, "low", "settle staging 残留", false, "");
    double hours = std::chrono::duration<double>(age).count() / 3600.0;
    f.Detail = fmt::format("{}（{:.1f} 小时前，正常 settle 秒级完成；可确认无并发 settle 后删除）", path, hours);
    out.push_back(f);
  }
  std::string trash = Join({p.Root, "vault", ".trash"});
  for (const auto& name : names(trash)) {
    std::string path = Join({trash, name});
    struct stat st {};
    if (!lstatOK(path, &st) || !S_ISDIR(st.st_mode)) continue;
    int64_t keep = 7;
    std::optional<TimePoint> trashed;
    if (auto text = readRegular(Join({path, ".trash-meta.json"}))) {
      if (auto obj = decodeObject(*text)) {
        auto at = decodeTime(*obj, "trashed_at");
        auto k = obj->find("keep_days");
        bool kOK = k == obj->end() || k->is_null() || k->is_number_integer();
        if (at && kOK) {
          int64_t days = k != obj->end() && k->is_number_integer() ? k->get<int64_t>() : 0;
          keep = days < 1 ? 7 : days;
          if (!at->zero) trashed = at->at;
        }
      }
    }
    if (!trashed) trashed = mtime(st);
    if (now < *trashed + std::chrono::hours(24 * keep)) continue;
    Finding f = fixed("trash-expired-" + name, "mid", "回收站超期未清理", false, "");
    f.Detail = fmt::format("{} 已超保留 {} 天（varnox 启动时会自动 purge；当前仍存在）", path, keep);
    out.push_back(f);
  }
  return out;
}

Report Doctor(const Paths& p) {
  Report r;
  auto add = [&](std::vector<Finding> fs) {
    for (auto& f : fs) r.Findings.push_back(std::move(f));
  };
  add(scanVaultInitialized(p));
  add(scanPlaintextResidue(p));
  add(scanAuditChains(p));
  add(scanGatewaySandbox(p));
  add(scanLeakRootAccess());
  add(scanPlainLeakOutside(p));
  add(scanVaultRootStray(p));
  add(scanTempResidue(p));
  add(scanPlainPerms(p));
  add(scanVaultDirPerms(p));
  add(scanGatewayHygiene(p));
  add(scanManagedFilePerms(p));
  add(scanStagingTrash(p));
  r.Total = static_cast<int>(r.Findings.size());
  return r;
}

nlohmann::ordered_json ToJSON(const Finding& f) {
  nlohmann::ordered_json j;
  j["id"] = f.ID;
  j["level"] = f.Level;
  j["title"] = f.Title;
  j["detail"] = f.Detail;
  j["fixable"] = f.Fixable;
  if (!f.Fix.empty()) j["fix"] = f.Fix;
  if (!f.Path.empty()) j["path"] = f.Path;
  if (!f.Project.empty()) j["project"] = f.Project;
  return j;
}

nlohmann::ordered_json ToJSON(const Report& r) {
  nlohmann::ordered_json j;
  if (r.Findings.empty()) {
    j["findings"] = nullptr;
  } else {
    j["findings"] = nlohmann::ordered_json::array();
    for (const auto& f : r.Findings) j["findings"].push_back(ToJSON(f));
  }
  j["total"] = r.Total;
  return j;
}

}  // namespace varnox::gate
