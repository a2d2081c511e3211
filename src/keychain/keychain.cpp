#include "keychain/keychain.h"
#include "base/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "keychain/acl_registry.h"
#include "keychain/inproc.h"
#include "platform/account.h"
#include "platform/process.h"
#include "platform/tools.h"

extern char** environ;

namespace varnox::keychain {

const Error ErrNotFound("keychain: 未找到该条目");

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kToolLimit = std::chrono::seconds(5);
constexpr std::string_view kSecretMask = "******";
constexpr int kNotFoundExit = 44;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool InProcEnabled() { return settings::IsOn(settings::kKeychainInproc); }

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Status CheckNames(std::string_view service, std::string_view account) {
  if (HasNul(service) || HasNul(account)) return Fail("keychain: service 与 account 不能含 NUL 字符");
  return Ok();
}

// ---- isolated file store ----

std::string IsolatedPath(std::string_view service, std::string_view account) {
  std::string name = std::string(service) + "__" + std::string(account);
  for (char& c : name)
    if (c == '/' || c == ':' || c == '\n') c = '_';
  return IsolatedDir() + "/" + name;
}

Status IsolatedSet(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto s = fsutil::MkdirAll(IsolatedDir()); !s) return s;
  // Replaced whole: a crash mid-write never leaves a truncated secret behind.
  return atomicfile::WriteFile(IsolatedPath(service, account), secret, 0600);
}

Result<SecretBytes> IsolatedGet(std::string_view service, std::string_view account) {
  int err = 0;
  auto out = fsutil::ReadSecretFile(IsolatedPath(service, account), &err);
  if (!out) {
    if (err == ENOENT) return Fail(ErrNotFound);
    return Fail(Errorf("keychain: 隔离钥匙串读取失败: %w", out.error()));
  }
  return out;
}

Status IsolatedDelete(std::string_view service, std::string_view account) {
  std::string path = IsolatedPath(service, account);
  if (unlink(path.c_str()) != 0) return Fail(fsutil::PathError("remove", path, errno));
  return Ok();
}

// ---- the security tool ----

// One run: the arguments as shown in messages (the secret masked), the arguments passed,
// and the commands fed to "security -i" on standard input (which carries the secret, so it
// never appears in a process listing).
struct SecCall {
  std::vector<std::string> shown;
  std::vector<std::string> args;
  std::string input;
  std::string_view secret;  // masked wherever the tool's output is quoted
  int64_t limit_s = 5;      // the time limit, as a timeout names it
  ~SecCall() { SecureZero(input.data(), input.size()); }
};

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string::npos; pos += kSecretMask.size())
    text.replace(pos, secret.size(), kSecretMask);
  return text;
}

// The process's environment with HOME set to the account's own home, so the tool works on
// the account's login keychain whatever HOME this program was given.
std::vector<std::string> ToolEnv() {
  std::string home = platform::AccountHome();
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (!home.empty() && kv.starts_with("HOME=")) continue;
    env.emplace_back(kv);
  }
  if (!home.empty()) env.push_back("HOME=" + home);
  return env;
}

const char kLockedText[] =
    "keychain: 登录钥匙串已锁定，拒绝调用 security（避免系统弹窗）。请先在「钥匙串访问」中解锁登录钥匙串后重试";

// Runs the tool before the deadline; on success its standard output without trailing
// newlines. *exit_code receives the exit status (-1 when it did not exit by itself).
Result<std::string> runSec(const SecCall& call, Clock::time_point deadline, int* exit_code) {
  *exit_code = -1;
  if (KeychainLocked()) return Fail(kLockedText);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) left = std::chrono::milliseconds(1);  // the limit is already spent
  std::vector<std::string> argv{platform::ToolPath(platform::Tool::Security)};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  platform::RunOptions opts{.argv = argv, .stdin_data = call.input, .timeout = left, .env = ToolEnv(), .cwd = ""};
  auto run = platform::Run(opts);
  SecureZero(opts.stdin_data.data(), opts.stdin_data.size());
  Error cause("");
  std::string err_text;
  if (!run) {
    cause = run.error();
  } else {
    if (run->exit_code == 0 && !run->timed_out) {
      std::string out = TrimTrailingNewlines(std::move(run->out));
      return out;
    }
    SecureZero(run->out.data(), run->out.size());
    *exit_code = run->exit_code;
    if (run->timed_out)
      cause = Error(Sprintf("signal: killed（超过 %d 秒时限）", call.limit_s));
    else if (run->signal)
      cause = Error(Sprintf("signal: %s", strsignal(run->signal)));
    else
      cause = Error(Sprintf("exit status %d", run->exit_code));
    err_text = MaskSecret(std::string(TrimSpace(run->err)), call.secret);
  }
  return Fail(Errorf("security %v: %w: %s", call.shown, cause, err_text));
}

bool isSecNotFound(const Error& err, int exit_code) {
  if (exit_code == kNotFoundExit) return true;
  const std::string& t = err.message();
  for (const char* phrase :
       {"could not be found", "The specified item could not be found", "unknown item", "not found"})
    if (t.find(phrase) != std::string::npos) return true;
  return false;
}

// A word of a "security -i" command line: in double quotes, with " and \ escaped.
std::string QuoteWord(std::string_view w) {
  std::string out = "\"";
  for (char c : w) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

SecCall DeleteCall(std::string_view service, std::string_view account) {
  SecCall c;
  c.args = {"delete-generic-password", "-s", std::string(service), "-a", std::string(account)};
  c.shown = c.args;
  return c;
}

Status ToolSet(std::string_view service, std::string_view account, std::string_view secret) {
  if (HasNul(secret)) return Fail(Errorf("keychain: 写入失败: %w", Error("秘密含 NUL 字符，security 无法传递")));
  auto deadline = Clock::now() + kToolLimit;
  int code;
  (void)runSec(DeleteCall(service, account), deadline, &code);

  std::vector<std::string> words{"add-generic-password",
                                 "-a",
                                 std::string(account),
                                 "-s",
                                 std::string(service),
                                 "-U",
                                 "-w",
                                 std::string(secret),
                                 "-T",
                                 platform::ToolPath(platform::Tool::Security)};
  for (const auto& p : trustedBinaries()) {
    words.push_back("-T");
    words.push_back(p);
  }
  SecCall add;
  add.args = {"-i"};
  add.secret = secret;
  // The shown form never holds the secret, and the tool's input is built in one buffer so no
  // reallocation leaves a copy behind.
  add.shown = words;
  SecureZero(add.shown[7].data(), add.shown[7].size());
  add.shown[7] = std::string(kSecretMask);
  size_t need = 2;
  for (const auto& w : words) need += 2 * w.size() + 3;
  add.input.reserve(need);
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) add.input.push_back(' ');
    std::string q = QuoteWord(words[i]);
    add.input += q;
    SecureZero(q.data(), q.size());
  }
  add.input.push_back('\n');
  SecureZero(words[7].data(), words[7].size());
  auto r = runSec(add, deadline, &code);
  if (!r) return Fail(Errorf("keychain: 写入失败: %w", r.error()));
  return Ok();
}

Result<SecretBytes> ToolGet(std::string_view service, std::string_view account, Clock::duration limit = kToolLimit) {
  SecCall c;
  c.args = {"find-generic-password", "-s", std::string(service), "-a", std::string(account), "-w"};
  c.shown = c.args;
  c.limit_s = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  int code;
  auto r = runSec(c, Clock::now() + limit, &code);
  if (!r) {
    if (isSecNotFound(r.error(), code)) return Fail(ErrNotFound);
    return Fail(Errorf("keychain: 读取失败: %w", r.error()));
  }
  SecretBytes out(*r);
  SecureZero(r->data(), r->size());
  return out;
}

}  // namespace

std::string IsolatedDir() { return Env("HOME") + "/.varnox-isolated-keychain"; }

bool IsolatedHome() {
  std::string home = Env("HOME");
  return home.starts_with("/tmp") || home.starts_with("/var/folders");
}

bool AccountHome() { return !Env("HOME").empty() && !IsolatedHome(); }

bool NoKeychainForced() { return settings::IsOn(settings::kNoKeychain) && IsolatedHome(); }

Status Set(std::string_view service, std::string_view account, std::string_view secret) {
  if (auto s = CheckNames(service, account); !s) return s;
  if (IsolatedHome()) return IsolatedSet(service, account, secret);
  if (InProcEnabled()) {
    if (secSet(service, account, secret)) {
      markACL(service, account);
      return Ok();
    }
  }
  if (auto s = ToolSet(service, account, secret); !s) return s;
  unmarkACL(service, account);
  return Ok();
}

Result<SecretBytes> Get(std::string_view service, std::string_view account) {
  if (auto s = CheckNames(service, account); !s) return Fail(s.error());
  if (IsolatedHome()) return IsolatedGet(service, account);
  if (InProcEnabled()) {
    auto r = secGet(service, account);
    if (r) {
      markACL(service, account);
      return std::move(*r);
    }
    if (secStatusOf(r.error())) return Fail(ErrNotFound);
    return Fail(Errorf("keychain: 实验路径读取失败（VARNOX_KEYCHAIN_INPROC=1）: %w", r.error().error()));
  }
  return ToolGet(service, account);
}

Result<SecretBytes> GetLoginItem(std::string_view service, std::string_view account, std::chrono::milliseconds limit) {
  if (auto s = CheckNames(service, account); !s) return Fail(s.error());
  return ToolGet(service, account, limit);
}

Status Delete(std::string_view service, std::string_view account) {
  if (auto s = CheckNames(service, account); !s) return s;
  if (IsolatedHome()) return IsolatedDelete(service, account);
  unmarkACL(service, account);
  if (InProcEnabled() && secDelete(service, account)) return Ok();
  int code;
  auto r = runSec(DeleteCall(service, account), Clock::now() + kToolLimit, &code);
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace varnox::keychain
