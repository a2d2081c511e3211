#include "grant/grant.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "atomicfile/atomicfile.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/filelock.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "grant/parent_app.h"
#include "vxault/vxault.h"

namespace varnox::grant {

const Error ErrCodeInvalid("grant: 授权码无效、已用或已过期");

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string StorePath(const std::string& dir) { return filepath::Join({dir, kStoreFile}); }
std::string RatePath(const std::string& dir) { return filepath::Join({dir, kRateFile}); }

// The whole file; none when it does not exist.
Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  int err = 0;
  auto data = fsutil::ReadFile(path, &err);
  if (!data) {
    if (err == ENOENT) return std::optional<std::string>();
    return Fail(data.error());
  }
  return std::optional<std::string>(std::move(*data));
}

// Exclusive flock on the grant lock file beside the two files, so that one process's
// read-change-write of them never interleaves with another's.
Result<FileLock> takeGrantLock(const std::string& dir) {
  if (auto s = fsutil::MkdirAll(dir, 0700); !s) return Fail(s.error());
  return FileLock::Take(filepath::Join({dir, kLockFile}), {.follow_links = false});
}

// The absolute path with every symbolic link resolved; missing trailing components are kept
// as written (a dangling link is followed to its target). Empty when it cannot be judged.
std::string Resolve(const std::string& abs, int depth = 0) {
  if (depth > 40) return "";
  char buf[PATH_MAX];
  if (realpath(abs.c_str(), buf)) return buf;
  if (errno != ENOENT) return "";
  size_t slash = abs.find_last_of('/');
  if (slash == std::string::npos) return "";
  std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
  std::string last = abs.substr(slash + 1);
  if (parent == abs) return "";
  std::string rp = Resolve(parent, depth + 1);
  if (rp.empty()) return "";
  if (last.empty() || last == ".") return rp;
  if (last == "..") return filepath::Dir(rp);
  std::string joined = filepath::Join({rp, last});
  struct stat st;
  if (lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(joined.c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    std::string t(target, size_t(n));
    return Resolve(filepath::IsAbs(t) ? t : rp + "/" + t, depth + 1);
  }
  return joined;
}

std::string ResolveAny(const std::string& path) {
  if (path.empty()) return "";
  if (filepath::IsAbs(path)) return Resolve(path);
  auto abs = filepath::Abs(path);
  return abs ? Resolve(*abs) : "";
}

bool UnderTempPrefix(const std::string& path) {
  std::string resolved = ResolveAny(path);
  if (resolved.empty()) return false;
  for (std::string_view prefix : {"/tmp", "/var/folders"}) {
    if (resolved.starts_with(prefix)) return true;
    // Where the temporary directories themselves are links (macOS: /private/tmp).
    std::string real = Resolve(std::string(prefix));
    if (!real.empty() && real != prefix && resolved.starts_with(real)) return true;
  }
  return false;
}

Json RecordJson(const Record& r) {
  Json j = Json::object();
  j["project"] = r.Project;
  j["purpose"] = r.Purpose;
  j["salt"] = r.SaltHex;
  j["hash"] = r.HashHex;
  j["created_at"] = RFC3339NanoUTC(r.CreatedAt);
  j["expires_at"] = RFC3339NanoUTC(r.ExpiresAt);
  j["used"] = r.Used;
  j["issuer"] = r.Issuer;
  return j;
}

Error FormatError(const std::string& path, std::string_view what) {
  return Error(Sprintf("grant: %s 格式错误: %s", path, what));
}

Result<Record> RecordFromJson(const Json& j, const std::string& path) {
  if (!j.is_object()) return Fail(FormatError(path, "记录不是对象"));
  Record r;
  FieldReader f(
      j,
      [&path](const FieldFault& f) {
        if (f.kind == FieldFault::Kind::kTime)
          return FormatError(path, Sprintf("%s 不是 RFC 3339 时间: %q", f.key, f.text));
        return FormatError(path, Sprintf(f.expected == "boolean" ? "%s 不是布尔值" : "%s 不是字符串", f.key));
      },
      /*emptyTimeIsFault=*/true);
  f.Read("project", r.Project)
      .Read("purpose", r.Purpose)
      .Read("salt", r.SaltHex)
      .Read("hash", r.HashHex)
      .Read("issuer", r.Issuer)
      .Time("created_at", r.CreatedAt)
      .Time("expires_at", r.ExpiresAt)
      .Read("used", r.Used);
  if (!f.ok()) return Fail(f.error());
  return r;
}

}  // namespace

bool InTestSandbox() { return UnderTempPrefix(Env("HOME")) && UnderTempPrefix(vxault::Root()); }

bool AllowNoCode() {
  return settings::IsOn(settings::kAllowNoCode) && settings::IsSet(settings::kTestIssuer) && InTestSandbox();
}

bool IsAppIssuer() {
  if (settings::IsSet(settings::kTestIssuer) && InTestSandbox()) return true;
  return parentIsSignedApp();
}

Result<std::string> randomCode() {
  unsigned char raw[kCodeLength];
  if (getentropy(raw, sizeof raw) != 0) return Fail(Sprintf("grant: 系统随机源不可用: %s", std::strerror(errno)));
  std::string code(kCodeLength, '\0');
  for (size_t i = 0; i < kCodeLength; ++i) code[i] = kCodeAlphabet[raw[i] & 0x1F];
  crypto::Zero(raw, sizeof raw);
  return code;
}

std::string hashCode(std::string_view salt, std::string_view code) {
  std::string in(salt);
  in.append(code);
  std::string digest = crypto::SM3(in);
  crypto::Zero(in);
  return digest;
}

Result<store> load(const std::string& dir) {
  std::string path = StorePath(dir);
  auto text = ReadWhole(path);
  if (!text) return Fail(text.error());
  store s;
  if (!*text) return s;
  auto doc = ParseJson(**text, "grant: ");
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(FormatError(path, "顶层不是对象"));
  auto it = doc->find("grants");
  if (it == doc->end() || it->is_null()) return s;
  if (!it->is_array()) return Fail(FormatError(path, "grants 不是列表"));
  for (const auto& item : *it) {
    auto r = RecordFromJson(item, path);
    if (!r) return Fail(r.error());
    s.grants.push_back(std::move(*r));
  }
  return s;
}

Status save(const std::string& dir, const store& s) {
  if (auto st = fsutil::MkdirAll(dir, 0700); !st) return st;
  Json list = Json::array();
  for (const auto& r : s.grants) list.push_back(RecordJson(r));
  Json doc = Json::object();
  doc["grants"] = std::move(list);
  return atomicfile::WriteFile(StorePath(dir), JsonRecord(doc), 0600);
}

rateWindow loadRateWindow(const std::string& dir) {
  rateWindow w;
  auto text = ReadWhole(RatePath(dir));
  if (!text || !*text) return w;
  auto doc = ParseJson(**text, "grant: ");
  if (!doc || !doc->is_object()) return w;
  auto it = doc->find("projects");
  if (it == doc->end() || it->is_null()) return w;
  if (!it->is_object()) return w;
  // Like any other undecodable file, one bad entry makes the whole window empty.
  for (const auto& [project, times] : it->items()) {
    if (times.is_null()) {
      w.projects[project];
      continue;
    }
    if (!times.is_array()) return {};
    auto& list = w.projects[project];
    for (const auto& t : times) {
      if (!t.is_string()) return {};
      auto parsed = ParseRFC3339(t.get<std::string>());
      if (!parsed) return {};
      list.push_back(*parsed);
    }
  }
  return w;
}

Status saveRateWindow(const std::string& dir, const rateWindow& w) {
  if (auto st = fsutil::MkdirAll(dir, 0700); !st) return st;
  Json projects = Json::object();
  for (const auto& [project, times] : w.projects) {  // std::map: sorted keys
    Json list = Json::array();
    for (auto t : times) list.push_back(RFC3339NanoLocal(t));
    projects[project] = std::move(list);
  }
  Json doc = Json::object();
  doc["projects"] = std::move(projects);
  return atomicfile::WriteFile(RatePath(dir), JsonCompact(doc), 0600);
}

Status rateLimit(const std::string& dir, const std::string& project, const Clock& clock) {
  TimePoint t = clock.Now();
  rateWindow w = loadRateWindow(dir);
  std::vector<TimePoint> kept;
  for (auto when : w.projects[project])
    if (t - when < kRateWindow) kept.push_back(when);
  if (kept.size() >= size_t(kMaxIssuesPerWindow)) {
    w.projects[project] = kept;
    (void)saveRateWindow(dir, w);
    return Fail(Sprintf("grant: 发码过于频繁（%d 次/分钟），请稍后再试", kMaxIssuesPerWindow));
  }
  kept.push_back(t);
  w.projects[project] = std::move(kept);
  for (auto it = w.projects.begin(); it != w.projects.end();) {
    std::vector<TimePoint> recent;
    for (auto when : it->second)
      if (t - when < kRateKeep) recent.push_back(when);
    if (recent.empty()) {
      it = w.projects.erase(it);
    } else {
      it->second = std::move(recent);
      ++it;
    }
  }
  return saveRateWindow(dir, w);
}

Result<Issued> Issue(const std::string& dir, const std::string& project, const std::string& purpose,
                     const Clock& clock) {
  if (purpose != kPurposeWorkStart && purpose != kPurposeRelease)
    return Fail(Sprintf("grant: purpose 非法: %s", purpose));
  if (!IsAppIssuer()) return Fail(Error("grant: 仅 App 身份可发码（父进程须为 Varnox）", ErrNotApp));

  auto lock = takeGrantLock(dir);
  if (!lock) return Fail(lock.error());
  if (auto s = rateLimit(dir, project, clock); !s) return Fail(s.error());

  std::string issuer = !settings::IsSet(settings::kTestIssuer) ? "app" : "test-issued";
  auto code = randomCode();
  if (!code) return Fail(code.error());
  std::string salt(kSaltSize, '\0');
  if (auto s = crypto::RandomFill(reinterpret_cast<uint8_t*>(salt.data()), salt.size()); !s) return Fail(s.error());

  TimePoint t = clock.Now();
  Record rec{.Project = project,
             .Purpose = purpose,
             .SaltHex = HexEncode(salt),
             .HashHex = HexEncode(hashCode(salt, *code)),
             .CreatedAt = t,
             .ExpiresAt = t + kCodeLife,
             .Used = false,
             .Issuer = issuer};

  auto st = load(dir);
  if (!st) return Fail(st.error());
  store next;
  for (auto& r : st->grants)
    if (!r.Used && r.ExpiresAt > t) next.grants.push_back(std::move(r));
  next.grants.push_back(rec);
  if (auto s = save(dir, next); !s) return Fail(s.error());
  return Issued{.code = std::move(*code), .record = std::move(rec)};
}

Status Consume(const std::string& dir, const std::string& project, const std::string& purpose, const std::string& code,
               const Clock& clock) {
  auto lock = takeGrantLock(dir);
  if (!lock) return Fail(lock.error());
  auto st = load(dir);
  if (!st) return Fail(st.error());
  TimePoint t = clock.Now();
  for (auto& r : st->grants) {
    if (r.Used || r.Project != project || r.Purpose != purpose || r.ExpiresAt < t) continue;
    auto salt = HexDecode(r.SaltHex);
    if (!salt) continue;
    if (!crypto::MACEqual(HexEncode(hashCode(*salt, code)), r.HashHex)) continue;
    r.Used = true;
    return save(dir, *st);
  }
  return Fail(ErrCodeInvalid);
}

}  // namespace varnox::grant
