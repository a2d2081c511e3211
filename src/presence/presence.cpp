#include "presence/presence.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <semaphore>

namespace varnox::presence {
namespace {

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void Print(std::string_view word, int status) {
  WriteAll(STDOUT_FILENO, std::string(word) + "\n");
  std::exit(status);
}

[[noreturn]] void Check() {
  auto ctx = platform::NewLocalAuthContext();
  if (!ctx->CanEvaluatePolicy(platform::kPolicyDeviceOwnerAuthentication)) Print("none", kExitUnavailable);
  Print(biometryName(*ctx), kExitOK);
}

[[noreturn]] void Require(const std::string& reason) {
  // The framework raises on an empty localized reason, which would crash the helper.
  if (reason.empty()) fail("usage: require <reason>", kExitUsage);
  auto ctx = platform::NewLocalAuthContext();
  if (!ctx->CanEvaluatePolicy(platform::kPolicyDeviceOwnerAuthentication))
    fail("error: 本机没有可用的在场认证（Touch ID / 登录口令）", kExitUnavailable);
  // The reply runs on another thread; the semaphore orders its write of the box before
  // the read below.
  std::binary_semaphore done(0);
  bool verified = false;
  ctx->EvaluatePolicy(platform::kPolicyDeviceOwnerAuthentication, reason, [&](bool success) {
    verified = success;
    done.release();
  });
  // No time-out: the prompt stays open as long as the owner takes.
  done.acquire();
  if (!verified) fail("error: 在场验证未通过（取消或失败）", kExitRefused);
  Print("ok", kExitOK);
}

}  // namespace

std::string biometryName(const platform::LocalAuthContext& ctx) {
  switch (ctx.BiometryType()) {
    case platform::kBiometryTouchID:
      return "touchid";
    case platform::kBiometryFaceID:
      return "faceid";
    case platform::kBiometryOpticID:
      return "opticid";
    default:
      return "password";
  }
}

void fail(std::string_view message, int status) {
  WriteAll(STDERR_FILENO, std::string(message) + "\n");
  std::exit(status);
}

void Main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "check";
  if (command == "check") Check();
  if (command == "require") {
    if (argc < 3) fail("usage: require <reason>", kExitUsage);
    Require(argv[2]);
  }
  fail("usage: varnox-presence <check|require <reason>>", kExitUsage);
}

}  // namespace varnox::presence
