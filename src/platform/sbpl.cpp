#include "platform/sbpl.h"

#include <charconv>
#include <memory>

#include "base/strfmt.h"

namespace varnox::platform::sbpl {
namespace {

// One parsed expression: an atom (symbol or string) or a list.
struct Node {
  bool list = false;
  bool string = false;
  std::string atom;
  std::vector<Node> items;
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<std::vector<Node>> All() {
    std::vector<Node> out;
    for (;;) {
      Skip();
      if (i_ >= s_.size()) return out;
      auto n = One(0);
      if (!n) return Fail(n.error());
      if (!n->list) return Fail(Sprintf("stray atom %q", n->atom));
      out.push_back(std::move(*n));
    }
  }

 private:
  void Skip() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ';') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
      } else {
        return;
      }
    }
  }
  Result<Node> One(int depth) {
    if (depth > 8) return Fail("nesting too deep");
    Skip();
    if (i_ >= s_.size()) return Fail("unexpected end of profile");
    Node n;
    char c = s_[i_];
    if (c == '(') {
      ++i_;
      n.list = true;
      for (;;) {
        Skip();
        if (i_ >= s_.size()) return Fail("unbalanced parenthesis");
        if (s_[i_] == ')') {
          ++i_;
          return n;
        }
        auto item = One(depth + 1);
        if (!item) return item;
        n.items.push_back(std::move(*item));
      }
    }
    if (c == ')') return Fail("unbalanced parenthesis");
    if (c == '"') {
      ++i_;
      n.string = true;
      while (i_ < s_.size() && s_[i_] != '"') {
        if (s_[i_] == '\\' || s_[i_] == '\n' || s_[i_] == '\0') return Fail("escape or line break in a string");
        n.atom += s_[i_++];
      }
      if (i_ >= s_.size()) return Fail("unterminated string");
      ++i_;
      return n;
    }
    while (i_ < s_.size() && !std::string_view(" \t\r\n()\";").contains(s_[i_])) n.atom += s_[i_++];
    return n;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool IsSym(const Node& n, std::string_view s) { return !n.list && !n.string && n.atom == s; }
bool IsStr(const Node& n) { return !n.list && n.string; }

// (name "value") with the given head.
bool Pair(const Node& n, std::string_view head, std::string* value) {
  if (!n.list || n.items.size() != 2 || !IsSym(n.items[0], head) || !IsStr(n.items[1])) return false;
  *value = n.items[1].atom;
  return true;
}

bool AbsPath(const std::string& p) { return !p.empty() && p[0] == '/'; }

std::string Show(const Node& n) {
  if (!n.list) return n.string ? "\"" + n.atom + "\"" : n.atom;
  std::string s = "(";
  for (size_t i = 0; i < n.items.size(); ++i) s += (i ? " " : "") + Show(n.items[i]);
  return s + ")";
}

// "localhost:N" or "localhost:*".
bool LocalhostPort(const std::string& v, int* port) {
  constexpr std::string_view kHost = "localhost:";
  if (!v.starts_with(kHost)) return false;
  std::string_view rest = std::string_view(v).substr(kHost.size());
  if (rest == "*") {
    *port = -1;
    return true;
  }
  int p = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), p);
  if (ec != std::errc() || end != rest.data() + rest.size() || p < 0 || p > 65535) return false;
  *port = p;
  return true;
}

Status Rule(const Node& n, Policy* pol) {
  auto bad = [&] { return Fail(Sprintf("unsupported rule %s", Show(n))); };
  if (n.items.empty()) return bad();
  if (IsSym(n.items[0], "version")) {
    if (n.items.size() == 2 && IsSym(n.items[1], "1")) return Ok();
    return bad();
  }
  bool allow;
  if (IsSym(n.items[0], "allow"))
    allow = true;
  else if (IsSym(n.items[0], "deny"))
    allow = false;
  else
    return bad();
  if (n.items.size() < 2 || n.items[1].list || n.items[1].string) return bad();
  const std::string& op = n.items[1].atom;
  std::vector<Node> args(n.items.begin() + 2, n.items.end());
  std::string v;

  if (op == "default") {
    if (allow) return bad();
    if (args.empty()) return Ok();
    if (args.size() == 1 && args[0].list && args[0].items.size() == 3 && IsSym(args[0].items[0], "with") &&
        IsSym(args[0].items[1], "message") && IsStr(args[0].items[2]))
      return Ok();
    return bad();
  }
  if (op == "process*" || op == "sysctl-read") return (allow && args.empty()) ? Ok() : bad();
  if (op == "mach-lookup" || op == "mach-register") {
    auto& list = op == "mach-lookup" ? pol->mach_lookup : pol->mach_register;
    if (args.empty()) {
      if (op == "mach-register") return bad();
      list.push_back({allow, false, ""});
      return Ok();
    }
    if (args.size() != 1) return bad();
    if (Pair(args[0], "global-name", &v) && !v.empty()) {
      list.push_back({allow, false, v});
      return Ok();
    }
    if (op == "mach-register" && allow && Pair(args[0], "global-name-prefix", &v) && !v.empty()) {
      list.push_back({allow, true, v});
      return Ok();
    }
    return bad();
  }
  if (op == "process-exec") {
    if (args.size() == 1 && Pair(args[0], "literal", &v) && AbsPath(v)) {
      pol->exec.emplace_back(allow, v);
      return Ok();
    }
    return bad();
  }
  if (op == "file-read*" || op == "file-write*" || op == "file-read-metadata") {
    FileRule r{allow,
               op == "file-read*"    ? FileOp::Read
               : op == "file-write*" ? FileOp::Write
                                     : FileOp::ReadMetadata,
               {}};
    if (r.op == FileOp::ReadMetadata && (!allow || args.empty())) return bad();
    for (const auto& a : args) {
      if (Pair(a, "subpath", &v) && AbsPath(v))
        r.filters.push_back({true, v});
      else if (Pair(a, "literal", &v) && AbsPath(v))
        r.filters.push_back({false, v});
      else
        return bad();
    }
    pol->files.push_back(std::move(r));
    return Ok();
  }
  if (op == "file-write-unlink") {
    if (allow || args.size() != 1 || !args[0].list || args[0].items.size() != 2 ||
        !IsSym(args[0].items[0], "require-all") || !Pair(args[0].items[1], "literal", &v) || !AbsPath(v))
      return bad();
    pol->files.push_back({false, FileOp::Unlink, {{false, v}}});
    return Ok();
  }
  if (op == "network*" || op == "network-outbound" || op == "network-bind" || op == "network-inbound") {
    NetRule r;
    r.allow = allow;
    r.op = op == "network*"           ? NetOp::Any
           : op == "network-outbound" ? NetOp::Outbound
           : op == "network-bind"     ? NetOp::Bind
                                      : NetOp::Inbound;
    if (args.empty()) {
      if (r.op != NetOp::Any && !(allow && r.op == NetOp::Outbound)) return bad();
      pol->net.push_back(r);
      return Ok();
    }
    if (args.size() != 1 || !args[0].list || args[0].items.size() < 2) return bad();
    const Node& f = args[0];
    if (f.items.size() == 3 && IsSym(f.items[1], "ip") && IsStr(f.items[2]) &&
        (IsSym(f.items[0], "remote") || IsSym(f.items[0], "local"))) {
      bool remote = IsSym(f.items[0], "remote");
      if (remote != (r.op == NetOp::Outbound)) return bad();
      if (!LocalhostPort(f.items[2].atom, &r.port)) return bad();
      r.filter = remote ? NetRule::Filter::RemoteIP : NetRule::Filter::LocalIP;
      pol->net.push_back(r);
      return Ok();
    }
    if (f.items.size() == 3 && IsSym(f.items[0], "local") && IsSym(f.items[1], "unix-socket") &&
        Pair(f.items[2], "subpath", &v) && AbsPath(v) && r.op == NetOp::Bind && allow) {
      r.filter = NetRule::Filter::LocalUnixSubpath;
      r.path = v;
      pol->net.push_back(r);
      return Ok();
    }
    return bad();
  }
  return bad();
}

bool Matches(const PathFilter& f, std::string_view path) {
  return f.subpath ? PathWithin(path, f.path) : path == f.path;
}

}  // namespace

bool PathWithin(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

Result<Policy> Parse(std::string_view text) {
  Reader rd(text);
  auto nodes = rd.All();
  if (!nodes) return Fail(nodes.error());
  Policy pol;
  bool version = false;
  for (size_t i = 0; i < nodes->size(); ++i) {
    const Node& n = (*nodes)[i];
    if (!n.items.empty() && IsSym(n.items[0], "version")) {
      if (i != 0) return Fail("(version 1) must come first");
      version = true;
    }
    if (auto s = Rule(n, &pol); !s) return Fail(s.error());
  }
  if (!version) return Fail("profile does not begin with (version 1)");
  return pol;
}

bool FileAllowed(const Policy& p, FileOp op, std::string_view path) {
  bool allowed = false;
  for (const auto& r : p.files) {
    if (r.op != op) continue;
    bool hit = r.filters.empty();
    for (const auto& f : r.filters) hit = hit || Matches(f, path);
    if (hit) allowed = r.allow;
  }
  return allowed;
}

bool ExecAllowed(const Policy& p, std::string_view path) {
  bool allowed = true;  // (allow process*) covers exec; only literal denies narrow it
  for (const auto& [allow, lit] : p.exec)
    if (lit == path) allowed = allow;
  return allowed;
}

bool LookupAllowed(const Policy& p, std::string_view name) {
  bool allowed = false;
  for (const auto& r : p.mach_lookup)
    if (r.name.empty() || r.name == name) allowed = r.allow;
  return allowed;
}

}  // namespace varnox::platform::sbpl
