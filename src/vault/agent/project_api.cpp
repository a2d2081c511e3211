#include "vault/agent/project_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "gateway/faillimiter.h"
#include "gateway/query.h"
#include "gateway/token.h"
#include "platform/open_beneath.h"
#include "vault/home/lock_internal.h"
#include "vault/home/names.h"
#include "vault/home/vault_audit.h"
#include "vault/lifecycle/export.h"
#include "vault/session/session.h"
#include "vault/session/settle_internal.h"
#include "vault/session/work_start_internal.h"
#include "vault/session/workspace_path.h"
#include "vault/work/work.h"

namespace varnox::vault {

const Error ErrWriteTargetRefused("vault: 写入目标被拒");

namespace {

constexpr const char* kAuthKey = "auth";
const Error ErrLinkEscape("vault: 工作区路径经符号链接逃逸");

void plain(httpd::ResponseWriter& w, int status, std::string_view text) { httpd::WriteError(w, status, text); }

void sendBody(httpd::ResponseWriter& w, int status, std::string_view body, std::string_view ctype = {}) {
  if (!ctype.empty()) w.header().Set("Content-Type", ctype);
  w.header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

// A JSON object with its keys in ascending order at every depth, one line and a newline.
std::string sortedJsonLine(const Json& j) {
  nlohmann::json sorted = nlohmann::json::parse(j.dump());
  return JsonCompact(Json::parse(sorted.dump())) + "\n";
}

// Reads the whole body, refusing one longer than limit. over is set for that refusal.
Result<std::string> readBody(httpd::Request& r, int64_t limit, bool& over) {
  over = false;
  std::string out;
  if (!r.body) return out;
  char buf[64 * 1024];
  for (;;) {
    auto n = r.body->Read(buf, sizeof buf);
    if (!n) {
      if (Is(n.error(), httpd::ErrBodyTooLarge)) over = true;
      return Fail(n.error());
    }
    if (*n == 0) return out;
    out.append(buf, *n);
    if (static_cast<int64_t>(out.size()) > limit) {
      over = true;
      return Fail(httpd::ErrBodyTooLarge);
    }
  }
}

std::string queryValue(const httpd::Request& r, const std::string& key) {
  auto q = gateway::ParseQuery(r.raw_query);
  if (!q) return "";
  auto it = q->find(key);
  if (it == q->end() || it->second.empty()) return "";
  return it->second.front();
}

bool equalConst(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

struct Mux {
  Paths paths;
  std::string token;
  WarningSink onWarning;
  gateway::FailLimiter limiter{30, std::chrono::seconds(60)};

  // The token's project for a scoped token, "" for the machine token; false when refused
  // (answered already).
  bool authenticate(httpd::Request& r, httpd::ResponseWriter& w, std::optional<std::string>& scoped) {
    std::string v = r.headers.Get("Authorization");
    if (v.size() > 6 && v.starts_with("Bearer ")) v = v.substr(7);
    std::string t(TrimSpace(v));
    if (gateway::IsScopedToken(t)) {
      if (auto p = gateway::ParseScopedToken(token, t)) {
        limiter.Clear(kAuthKey);
        scoped = *p;
        return true;
      }
    } else if (!token.empty() && equalConst(t, token)) {
      limiter.Clear(kAuthKey);
      return true;
    }
    if (limiter.Allow(kAuthKey)) {
      limiter.Fail(kAuthKey);
      plain(w, 401, "unauthorized");
    } else {
      plain(w, 429, "too many auth failures");
    }
    return false;
  }

  static bool checkScopedProject(httpd::ResponseWriter& w, const std::optional<std::string>& scoped,
                                 std::string_view project) {
    if (!scoped || equalConst(*scoped, project)) return true;
    plain(w, 403, "forbidden: token scoped to another project");
    return false;
  }

  void session(httpd::Request& r, httpd::ResponseWriter& w, const std::optional<std::string>& scoped) {
    if (r.method != "POST") return plain(w, 405, "method");
    bool over = false;
    auto body = readBody(r, kSessionBodyMax, over);
    if (!body) return plain(w, 400, "bad json: " + body.error().message());
    std::string project, code;
    int64_t ttl = 0;
    std::vector<std::string> modules;
    bool allowSecret = false;
    try {
      auto j = nlohmann::json::parse(*body);
      if (!j.is_object()) throw std::runtime_error("request body is not a JSON object");
      auto str = [&](const char* k, std::string& out) {
        if (j.contains(k) && !j[k].is_null()) out = j[k].get<std::string>();
      };
      str("project", project);
      str("code", code);
      if (j.contains("ttl") && !j["ttl"].is_null()) {
        if (!j["ttl"].is_number_integer()) throw std::runtime_error("ttl: not an integer");
        ttl = j["ttl"].get<int64_t>();
      }
      if (j.contains("modules") && !j["modules"].is_null()) modules = j["modules"].get<std::vector<std::string>>();
      if (j.contains("allow_secret") && !j["allow_secret"].is_null()) allowSecret = j["allow_secret"].get<bool>();
    } catch (const std::exception& e) {
      return plain(w, 400, std::string("bad json: ") + e.what());
    }
    if (auto st = ValidateProjectID(project); !st) return plain(w, 400, "项目名非法: " + st.error().message());
    if (!checkScopedProject(w, scoped, project)) return;
    if (ttl < 1) ttl = kDefaultSessionTTL;
    Warnings warnings;
    auto s = OpenWork(paths, {.Project = project,
                              .TTL = ttl,
                              .AllowSensitive = allowSecret,
                              .Options = {.Modules = modules, .Only = {}, .WarnTo = &warnings, .OnLockWait = onWarning},
                              .Code = code.empty() ? std::nullopt : std::optional<std::string>(code)});
    Pass(warnings, onWarning);
    if (!s) {
      if (Is(s.error(), ErrNoWorkCode)) return plain(w, 401, "缺 code（请 App 发码 grant --purpose work-start）");
      if (Is(s.error(), ErrWorkCodeRefused)) return plain(w, 403, s.error().message());
      return plain(w, Is(s.error(), ErrOpDenied) ? 409 : 500, s.error().message());
    }
    (void)Audit(paths, "ondemand-session", Json{{"project", project}, {"ttl", ttl}});
    Json out;
    out["expires_at"] = RFC3339NanoUTC(s->ExpiresAt);
    out["modules"] = s->Modules;
    out["project"] = s->Project;
    out["released"] = s->Released.size();
    out["token"] = token.empty() ? std::string() : gateway::MakeScopedToken(token, project);
    sendBody(w, 200, JsonCompact(out) + "\n", "application/json");
  }

  void file(httpd::Request& r, httpd::ResponseWriter& w, const std::optional<std::string>& scoped) {
    std::string p = queryValue(r, "p"), rel = queryValue(r, "path");
    if (auto st = ValidateProjectID(p); !st) return plain(w, 400, "project 非法: " + st.error().message());
    if (!checkScopedProject(w, scoped, p)) return;
    if (r.method == "GET") {
      auto data = ReadData(paths, p, rel);
      if (!data) {
        (void)Audit(paths, "read-denied",
                    Json{{"project", p}, {"path", rel}, {"reason", "http-file"}, {"err", data.error().message()}});
        return plain(w, 400, data.error().message());
      }
      return sendBody(w, 200, *data, "application/octet-stream");
    }
    if (r.method != "POST") return plain(w, 405, "method");
    auto denyState = [&](const SessionState& state) {
      (void)Audit(paths, "ondemand-write-denied",
                  Json{{"project", p}, {"path", rel}, {"reason", "no-active-session"}, {"state", state}});
      plain(w, 409, "no active session; work start first (state=" + state + ")");
    };
    if (auto state = StateOf(paths, p); state != StateActive) return denyState(state);
    const std::string root = paths.PlainDir(p);
    auto target = SafeWorkspacePath(root, rel);
    if (!target) return plain(w, 400, target.error().message());
    bool over = false;
    auto body = readBody(r, kFileBodyMax, over);
    if (!body) {
      if (over) return plain(w, 413, "payload too large");
      return plain(w, 400, body.error().message());
    }
    // The state check and the write happen under the project lock, so a write racing a
    // settle waits for it and then finds the session gone.
    // The answer goes out once the lock is let go: sending it may wait on the client, and
    // another request of this server may be waiting for the lock on the same thread.
    auto lock = lockProject(paths, p);
    if (!lock) return plain(w, 500, lock.error().message());
    if (auto state = StateOf(paths, p); state != StateActive) {
      lock->Release();
      return denyState(state);
    }
    std::string relClean = target->size() > root.size() ? target->substr(root.size() + 1) : std::string();
    auto st = writeWorkspaceFile(root, relClean, *body);
    bool refused = !st && (Is(st.error(), ErrWriteTargetRefused) || Is(st.error(), ErrLinkEscape));
    if (st)
      (void)Audit(paths, "ondemand-write",
                  Json{{"project", p}, {"path", rel}, {"bytes", body->size()}, {"result", "ok"}});
    else if (!refused)
      (void)Audit(paths, "ondemand-write-denied",
                  Json{{"project", p}, {"path", rel}, {"bytes", body->size()}, {"err", st.error().message()}});
    lock->Release();
    if (!st) return plain(w, refused ? 400 : 500, st.error().message());
    sendBody(w, 200, "ok");
  }

  void settle(httpd::Request& r, httpd::ResponseWriter& w, const std::optional<std::string>& scoped) {
    std::string p = queryValue(r, "p");
    if (auto st = ValidateProjectID(p); !st) return plain(w, 400, "project 非法: " + st.error().message());
    if (!checkScopedProject(w, scoped, p)) return;
    bool force = queryValue(r, "force") == "1";
    Warnings warnings;
    auto res =
        SettleOpts(paths, p, SettleOptions{.Confirmed = force, .Force = force, .QuietSeconds = 0, .WarnTo = &warnings});
    Pass(warnings, onWarning);
    if (!res) {
      return plain(w, Is(res.error(), ErrStillWriting) ? 409 : 500, res.error().message());
    }
    sendBody(w, 200, sortedJsonLine(*res));
  }

  void serve(httpd::Request& r, httpd::ResponseWriter& w) {
    if (r.path == "/healthz") return sendBody(w, 200, "ok", "text/plain; charset=utf-8");
    if (r.path != "/session" && r.path != "/file" && r.path != "/settle") return plain(w, 404, "404 page not found");
    std::optional<std::string> scoped;
    if (!authenticate(r, w, scoped)) return;
    if (r.path == "/session") return session(r, w, scoped);
    if (r.path == "/file") return file(r, w, scoped);
    settle(r, w, scoped);
  }
};

Error sysErr(std::string_view what, std::string_view path, int e) {
  return Error(Sprintf("%s %s: %s", what, path, std::strerror(e)));
}

}  // namespace

Status writeWorkspaceFile(std::string_view root, std::string_view rel, std::string_view data) {
  if (rel.empty()) return Fail(Wrap("vault: 非法路径", ErrWriteTargetRefused));
  int cur = ::open(std::string(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (cur < 0) return Fail(sysErr("open", root, errno));
  auto closeCur = [&] {
    if (cur >= 0) ::close(cur);
  };
  std::vector<std::string> parts;
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) parts.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    const std::string& c = parts[k];
    if (::mkdirat(cur, c.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      closeCur();
      return Fail(sysErr("mkdir", c, e));
    }
    auto next = platform::OpenBeneath(cur, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!next) {
      closeCur();
      return Fail(ErrLinkEscape);
    }
    ::close(cur);
    cur = *next;
  }
  auto fd = platform::OpenBeneath(cur, parts.back(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  int e = errno;
  closeCur();
  if (!fd) {
    if (e == ELOOP || e == EXDEV || e == ENXIO || e == EISDIR)
      return Fail(Error(Sprintf("vault: 目标是符号链接: %s", rel), ErrWriteTargetRefused));
    return Fail(fd.error());
  }
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(*fd);
    return Fail(Error(Sprintf("vault: 目标不是单链接普通文件: %s", rel), ErrWriteTargetRefused));
  }
  int fl = ::fcntl(*fd, F_GETFL);
  if (fl >= 0) ::fcntl(*fd, F_SETFL, fl & ~O_NONBLOCK);
  Status res = Ok();
  if (::ftruncate(*fd, 0) != 0) res = Fail(sysErr("truncate", rel, errno));
  for (size_t off = 0; res && off < data.size();) {
    ssize_t n = ::write(*fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      res = Fail(sysErr("write", rel, errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(*fd) != 0 && res) res = Fail(sysErr("close", rel, errno));
  return res;
}

httpd::Handler newOnDemandMux(const Paths& paths, std::string token, WarningSink onWarning) {
  auto mux = std::make_shared<Mux>();
  mux->paths = paths;
  mux->token = std::move(token);
  mux->onWarning = std::move(onWarning);
  return [mux](httpd::Request& r, httpd::ResponseWriter& w) { mux->serve(r, w); };
}

namespace {
std::string pidPath(const Paths& paths) { return paths.Root + "/gateway/ondemand.pid"; }
}  // namespace

Status WriteOndemandPID(const Paths& paths, int pid) {
  ::mkdir((paths.Root + "/gateway").c_str(), 0700);
  const std::string path = pidPath(paths);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysErr("open", path, errno));
  std::string data = std::to_string(pid) + "\n";
  Status res = Ok();
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
    res = Fail(sysErr("write", path, errno));
  if (::close(fd) != 0 && res) res = Fail(sysErr("close", path, errno));
  return res;
}

int ReadOndemandPID(const Paths& paths) {
  std::ifstream in(pidPath(paths));
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string t(TrimSpace(ss.str()));
  if (t.empty() || t.size() > 9) return 0;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

void RemoveOndemandPID(const Paths& paths) { ::unlink(pidPath(paths).c_str()); }

Status ServeOnDemand(const Paths& paths, std::string_view addr, WarningSink onWarning) {
  if (auto st = WriteOndemandPID(paths, ::getpid()); !st)
    return Fail(Errorf("ondemand: pid 文件不可写: %w", st.error()));
  struct Cleanup {
    const Paths& p;
    ~Cleanup() { RemoveOndemandPID(p); }
  } cleanup{paths};
  std::string token;
  {
    std::ifstream in(paths.Root + "/gateway/token");
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      token = std::string(TrimSpace(ss.str()));
    }
  }
  if (token.empty()) {
    Warnings warnings;
    auto t = gateway::ResolveToken(&warnings);
    Pass(warnings, onWarning);
    if (!t) return Fail(Errorf("ondemand: 无法解析本机 token，拒绝无鉴权启动: %w", t.error()));
    token = *t;
  }
  auto h = newOnDemandMux(paths, token, std::move(onWarning));
  auto ln = httpd::Server::Listen(addr);
  if (!ln) return Fail(ln.error());
  if (!(*ln)->Loopback()) {
    (*ln)->Close();
    return Fail("ondemand: 仅允许 loopback");
  }
  return (*ln)->Serve(h);
}

}  // namespace varnox::vault
