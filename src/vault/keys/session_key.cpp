#include "vault/keys/session_key_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/fsutil.h"
#include "crypto/crypto.h"
#include "keychain/keychain.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kService = "varnox";

std::string Account(std::string_view project) { return "session-dek-" + std::string(project); }

std::optional<SecretBytes> Decode(std::string_view text) {
  auto isspace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = text.size();
  while (b < e && isspace(text[b])) ++b;
  while (e > b && isspace(text[e - 1])) --e;
  auto raw = Base64Decode(text.substr(b, e - b));
  if (!raw) return std::nullopt;
  std::optional<SecretBytes> out;
  if (raw->size() == 32) out.emplace(*raw);
  crypto::Zero(*raw);
  return out;
}

}  // namespace

bool useSessionKeychain() { return keychain::AccountHome(); }

Status saveSessionDEK(const Paths& paths, std::string_view project, const SecretBytes& key) {
  std::string text = Base64Encode(key.view());
  if (useSessionKeychain()) {
    if (keychain::Set(kService, Account(project), text)) {
      crypto::Zero(text);
      scrubSessionDEKFile(paths, project);
      return Ok();
    }
  }
  Status st = fsutil::MkdirAll(paths.Plain, 0700);
  if (st) st = atomicfile::WriteFile(paths.SessionDEKPath(project), text, 0600);
  crypto::Zero(text);
  return st;
}

std::optional<SecretBytes> loadSessionDEK(const Paths& paths, std::string_view project) {
  if (useSessionKeychain()) {
    if (auto v = keychain::Get(kService, Account(project))) {
      if (auto k = Decode(v->view())) return k;
    }
  }
  if (auto v = ReadWholeFile(paths.SessionDEKPath(project))) {
    auto k = Decode(*v);
    crypto::Zero(*v);
    return k;
  }
  return std::nullopt;
}

void scrubSessionDEKFile(const Paths& paths, std::string_view project) {
  std::string path = paths.SessionDEKPath(project);
  if (auto v = ReadWholeFile(path)) {
    size_t n = v->size();
    crypto::Zero(*v);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      (void)fchmod(fd, 0600);
      std::string zeros(n, '\0');
      size_t off = 0;
      while (off < n) {
        ssize_t w = write(fd, zeros.data() + off, n - off);
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      (void)fsync(fd);
      close(fd);
    }
  }
  (void)unlink(path.c_str());
}

void dropSessionDEK(const Paths& paths, std::string_view project) {
  if (useSessionKeychain()) (void)keychain::Delete(kService, Account(project));
  scrubSessionDEKFile(paths, project);
}

}  // namespace varnox::vault
