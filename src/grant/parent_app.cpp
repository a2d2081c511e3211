#include "grant/parent_app.h"
#include "grant/parent_app_internal.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/strutil.h"
#include "platform/parent_process.h"
#include "platform/process.h"
#include "platform/tools.h"

namespace varnox::grant {

const Error ErrNotApp("grant: not the app");

namespace {

// Shells, interpreters and download tools: a parent like these is a script, never the app.
constexpr std::string_view kRefusedBasePrefixes[] = {"zsh",       "bash", "sh",   "python", "ruby", "perl",
                                                     "osascript", "node", "java", "curl",   "wget"};

const std::vector<std::string> kAcceptedPrefixes = {"/Applications/Varnox.app/Contents/", "/dist/varnox.app/Contents/"};
constexpr std::string_view kAppIdentifier = "com.varnox.app";
constexpr auto kCodesignLimit = std::chrono::seconds(5);

std::vector<std::string> AcceptedPrefixes() {
  auto& st = appCheckState();
  std::lock_guard lk(st.mu);
  return st.prefixes.empty() ? kAcceptedPrefixes : st.prefixes;
}

// One codesign run within what is left of the shared limit.
bool RunCodesign(std::vector<std::string> args, std::chrono::steady_clock::time_point deadline, std::string* combined) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  args.insert(args.begin(), platform::ToolPath(platform::Tool::Codesign));
  auto r = platform::Run({.argv = args, .stdin_data = {}, .timeout = left, .env = {}, .cwd = {}});
  if (!r || r->timed_out || r->signal != 0 || r->exit_code != 0) return false;
  if (combined) *combined = r->out + r->err;
  return true;
}

}  // namespace

AppCheckState& appCheckState() {
  static AppCheckState st;
  return st;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool pathInVarnoxApp(std::string_view path) {
  std::string c = cleanPath(path);
  for (const auto& p : AcceptedPrefixes())
    if (c.size() > p.size() && c.starts_with(p)) return true;
  return false;
}

bool codesignVerify(const std::string& bundle) {
  auto deadline = std::chrono::steady_clock::now() + kCodesignLimit;
  if (!RunCodesign({"--verify", "--strict", bundle}, deadline, nullptr)) return false;
  std::string text;
  if (!RunCodesign({"-dv", "--verbose=4", bundle}, deadline, &text)) return false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (line.size() >= 11 && line.starts_with("Identifier="))
      return LowerASCII(TrimSpace(line.substr(11))) == kAppIdentifier;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return false;
}

bool codesignLooksLikeApp(const std::string& command_path) {
  if (!pathInVarnoxApp(command_path)) return false;
  // The bundle is taken from the cleaned path: the raw one could name another bundle
  // through ".." and still pass the location test.
  std::string clean = cleanPath(command_path);
  size_t at = clean.find(".app/");
  std::string bundle = at == std::string::npos ? clean : clean.substr(0, at + 4);
  auto& st = appCheckState();
  {
    std::lock_guard lk(st.mu);
    if (auto it = st.verdicts.find(bundle); it != st.verdicts.end()) return it->second;
  }
  bool ok = codesignVerify(bundle);
  std::lock_guard lk(st.mu);
  st.verdicts[bundle] = ok;
  return ok;
}

bool commandPathLooksLikeApp(const std::string& command_path) {
  std::string lower = LowerASCII(command_path);
  if (lower.find("varnox") == std::string::npos) return false;
  size_t slash = lower.rfind('/');
  std::string_view base =
      slash == std::string::npos ? std::string_view(lower) : std::string_view(lower).substr(slash + 1);
  for (auto p : kRefusedBasePrefixes)
    if (base.starts_with(p)) return false;
  return codesignLooksLikeApp(command_path);
}

bool parentIsSignedApp() {
  pid_t ppid = platform::ParentPID();
  if (ppid <= 0) return false;
  auto path = platform::ProcessExecutablePath(ppid);
  if (!path) return false;
  std::string trimmed(TrimSpace(*path));
  return commandPathLooksLikeApp(trimmed);
}

}  // namespace varnox::grant
