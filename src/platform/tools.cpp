#include "platform/tools.h"
#include "platform/tools_internal.h"

#include <array>
#include <mutex>

#include "base/settings.h"
#include "platform/self_exe.h"

namespace varnox::platform {
namespace {

struct Entry {
  Tool tool;
  const char* mac;     // the path on macOS
  const char* linux_;  // the path here: a stand-in name (no "/") lives in the stand-in dir
};

constexpr std::array<Entry, kToolCount> kTools{{
    {Tool::Security, "/usr/bin/security", "security"},
    {Tool::SandboxExec, "/usr/bin/sandbox-exec", "sandbox-exec"},
    {Tool::Codesign, "/usr/bin/codesign", "codesign"},
    {Tool::Pbcopy, "/usr/bin/pbcopy", "pbcopy"},
    {Tool::Pbpaste, "/usr/bin/pbpaste", "pbpaste"},
    {Tool::Screencapture, "/usr/sbin/screencapture", "screencapture"},
    {Tool::Plutil, "/usr/bin/plutil", "plutil"},
    {Tool::Osascript, "/usr/bin/osascript", "osascript"},
    {Tool::Xattr, "/usr/bin/xattr", "xattr"},
    {Tool::Tar, "/usr/bin/tar", "/usr/bin/tar"},
    {Tool::Ps, "/bin/ps", "/bin/ps"},
    {Tool::Pgrep, "/usr/bin/pgrep", "/usr/bin/pgrep"},
    {Tool::Lsof, "/usr/sbin/lsof", "/usr/bin/lsof"},
    {Tool::Nc, "/usr/bin/nc", "nc"},
    {Tool::Sh, "/bin/sh", "/bin/sh"},
    {Tool::Cat, "/bin/cat", "/bin/cat"},
    {Tool::Touch, "/usr/bin/touch", "/usr/bin/touch"},
}};

const Entry& Find(Tool t) { return kTools[static_cast<size_t>(t)]; }

}  // namespace

std::atomic<ToolPathHook>& toolPathHook() {
  static std::atomic<ToolPathHook> hook{nullptr};
  return hook;
}

std::string StandinDir() {
  if (auto dir = settings::Value(settings::kStandinDir); !dir.empty()) return dir;
  // <build>/bin/varnox finds <build>/standin: the folder beside the program's own.
  std::string exe = ExecutablePath();
  std::string bin = exe.substr(0, exe.find_last_of('/') == std::string::npos ? 0 : exe.find_last_of('/'));
  std::string up = bin.substr(0, bin.find_last_of('/') == std::string::npos ? 0 : bin.find_last_of('/'));
  return (up.empty() ? "." : up) + "/standin";
}

std::string ToolPath(Tool t) {
  if (auto hook = toolPathHook().load())
    if (std::string p = hook(t); !p.empty()) return p;
#ifdef __APPLE__
  return Find(t).mac;
#else
  std::string p = Find(t).linux_;
  if (p.find('/') == std::string::npos) return StandinDir() + "/" + p;
  return p;
#endif
}

std::string MacToolPath(Tool t) { return Find(t).mac; }

std::optional<Tool> ToolForMacPath(std::string_view path) {
  for (const auto& e : kTools)
    if (path == e.mac) return e.tool;
  return std::nullopt;
}

std::string SystemCertBundlePath() {
#ifdef __APPLE__
  return "/etc/ssl/cert.pem";
#else
  return "/etc/ssl/certs/ca-certificates.crt";
#endif
}

}  // namespace varnox::platform
