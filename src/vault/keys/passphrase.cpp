#include "base/settings.h"
#include "vault/keys/passphrase_internal.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace varnox::vault {
namespace {

constexpr size_t kMaxPass = 4096;
constexpr auto kWindow = std::chrono::seconds(600);
constexpr size_t kThreshold = 6;

std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  while (out.size() < kMaxPass) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxPass - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

void TrimLineEnds(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
}

}  // namespace

PassState& passState() {
  static PassState st;
  return st;
}

const Error ErrPassLocked("vault: 口令尝试过多（10 分钟内 5 次），请稍后再试");

std::string Passphrase() {
  std::lock_guard lk(passState().pass_mu);
  if (std::string v = settings::Value(settings::kPassphraseFD); !v.empty()) {
    settings::Unset(settings::kPassphraseFD);
    int fd = -1;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), fd);
    if (ec == std::errc() && p == v.data() + v.size() && fd > 2) {
      std::string got = ReadFd(fd);
      ::close(fd);
      TrimLineEnds(got);
      if (!got.empty()) {
        passState().kept = got;
        return got;
      }
    }
  }
  if (passState().kept) return *passState().kept;
  auto env = settings::Get(settings::kPassphrase);
  if (!env) return "";
  if (*env != "-") return *env;
  std::string got = ReadFd(0);
  TrimLineEnds(got);
  passState().kept = got;
  settings::Unset(settings::kPassphrase);
  return got;
}

std::string hostKey(std::string_view purpose) {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return std::string(host) + "|" + std::string(purpose);
}

Status checkPassLocked(const std::string& key, MonoTime now) {
  size_t count = 0;
  {
    std::lock_guard lk(passState().fail_mu);
    auto it = passState().fails.find(key);
    if (it != passState().fails.end())
      for (auto t : it->second)
        if (now - t < kWindow) ++count;
  }
  if (count >= kThreshold) return Fail(ErrPassLocked);
  return Ok();
}

Status checkPassLocked(const std::string& key) { return checkPassLocked(key, std::chrono::steady_clock::now()); }

bool notePassFail(const std::string& key, MonoTime now) {
  std::lock_guard lk(passState().fail_mu);
  std::vector<MonoTime> fresh;
  for (auto t : passState().fails[key])
    if (now - t < kWindow) fresh.push_back(t);
  fresh.push_back(now);
  bool locked = fresh.size() > kThreshold - 1;
  passState().fails[key] = std::move(fresh);
  return locked;
}

bool notePassFail(const std::string& key) { return notePassFail(key, std::chrono::steady_clock::now()); }

void resetPassFail(const std::string& key) {
  std::lock_guard lk(passState().fail_mu);
  passState().fails.erase(key);
}

}  // namespace varnox::vault
