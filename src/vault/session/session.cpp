#include "vault/session/session.h"

#include <map>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/fsutil.h"
#include "base/json_fields.h"
#include "base/strfmt.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/keys/session_key_internal.h"

namespace varnox::vault {

const Error ErrOpDenied("op denied by session state");

Json SessionJson(const Session& s) {
  Json j = Json::object();
  j["project"] = s.Project;
  j["started_at"] = RFC3339NanoUTC(s.StartedAt);
  j["ttl"] = s.TTL;
  j["expires_at"] = RFC3339NanoUTC(s.ExpiresAt);
  j["released"] = s.Released.empty() ? Json(nullptr) : Json(s.Released);
  j["modules"] = Json(s.Modules);
  if (j["modules"].is_null()) j["modules"] = Json::array();
  if (s.Materializing) j["materializing"] = true;
  if (!s.DEK.empty()) j["dek_b64"] = s.DEK;
  return j;
}

Result<Session> ParseSession(std::string_view text) {
  auto j = ParseJson(text, "vault: 会话标记: ");
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("vault: 会话标记: 不是对象");
  Session s;
  FieldReader f(*j, [](const FieldFault& f) {
    return Error("vault: 会话标记: " + (f.kind == FieldFault::Kind::kTime ? Sprintf("%s 时间无效", f.key) : f.what));
  });
  f.Read("project", s.Project)
      .Time("started_at", s.StartedAt)
      .Read("ttl", s.TTL)
      .Time("expires_at", s.ExpiresAt)
      .Read("released", s.Released)
      .Read("modules", s.Modules)
      .Read("materializing", s.Materializing)
      .Read("dek_b64", s.DEK);
  if (!f.ok()) return Fail(f.error());
  return s;
}

Result<Session> loadSession(const Paths& paths, std::string_view project) {
  auto data = ReadWholeFile(paths.SessionMarker(project));
  if (!data) return Fail(data.error());
  return ParseSession(*data);
}

Status saveSession(const Paths& paths, const Session& s) {
  if (auto st = fsutil::MkdirAll(paths.Plain, 0700); !st) return st;
  return atomicfile::WriteFile(paths.SessionMarker(s.Project), JsonRecord(SessionJson(s)), 0600);
}

SessionState StateOfAt(const Paths& paths, std::string_view project, TimePoint now) {
  auto data = ReadWholeFile(paths.SessionMarker(project));
  if (!data) return loadSessionDEK(paths, project) ? StateOrphanDEK : StateNone;
  auto s = ParseSession(*data);
  if (!s) return StateCorrupt;
  return now < s->ExpiresAt ? StateActive : StateExpired;
}

SessionState StateOf(const Paths& paths, std::string_view project, const Clock& clock) {
  return StateOfAt(paths, project, clock.Now());
}

namespace {

const std::map<std::string, std::set<std::string>, std::less<>>& OpTable() {
  static const std::map<std::string, std::set<std::string>, std::less<>> table = {
      {"work-start", {"none", "expired", "orphan-dek"}},
      {"rekey", {"none"}},
      {"rotate", {"none", "active", "expired", "orphan-dek", "corrupt"}},
      {"seal-rotate", {"none", "active", "expired", "orphan-dek", "corrupt"}},
      {"settle", {"none", "active", "expired", "orphan-dek", "corrupt"}},
      {"release", {"none", "expired", "orphan-dek", "corrupt"}},
      {"delete", {"none", "expired", "orphan-dek", "corrupt"}},
      {"purge", {"none"}},
      {"read", {"active"}},
  };
  return table;
}

}  // namespace

Status checkOp(const Paths& paths, std::string_view project, std::string_view op) {
  SessionState state = StateOf(paths, project);
  const auto& table = OpTable();
  if (auto it = table.find(op); it != table.end() && it->second.contains(state)) return Ok();
  return Fail(OpDenyReason(op, state, project));
}

namespace {

// The project as a command word of the advice: "-- " before a name that looks like a flag,
// so the advised command names the project instead of setting an option.
std::string AdviceWord(std::string_view project) {
  return project.starts_with("-") ? "-- " + std::string(project) : std::string(project);
}

}  // namespace

Error OpDenyReason(std::string_view op, std::string_view state, std::string_view project) {
  const std::string word = AdviceWord(project);
  if (state == "none")
    return Errorf(
        "%w: vault: 项目 %s 无工作会话，禁止 %s（read/agent 不会自己解密）。下一步: 1) varnox work start %s（需发码）  "
        "2) 再执行 %s  3) settle 收工",
        ErrOpDenied, project, op, word, op);
  if (state == "active") {
    std::string_view reason =
        op == "rekey" ? "会话内为旧 DEK，换钥会导致 MAC 校验失败" : "一份明文工作区同时只允许一个会话";
    return Errorf(
        "%w: vault: 项目 %s 有活跃工作会话，禁止 %s（%s）。下一步: 1) varnox settle %s 收工  2) 再执行 %s  3) 重新 "
        "work start",
        ErrOpDenied, project, op, reason, word, op);
  }
  if (state == "corrupt")
    return Errorf("%w: vault: 项目 %s 会话标记无法解析，禁止 %s。下一步: 1) varnox settle %s 清理  2) 再执行 %s",
                  ErrOpDenied, project, op, word, op);
  if (state == "expired")
    return Errorf("%w: vault: 项目 %s 有过期工作会话残留，禁止 %s。下一步: 1) varnox settle %s 清残留  2) 再执行 %s",
                  ErrOpDenied, project, op, word, op);
  if (state == "orphan-dek")
    return Errorf("%w: vault: 项目 %s 残留会话 DEK，禁止 %s。下一步: 1) varnox settle %s 擦除  2) 再执行 %s",
                  ErrOpDenied, project, op, word, op);
  return Error("vault: 未知会话状态");
}

}  // namespace varnox::vault
