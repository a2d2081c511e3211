#include "vxve1/keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/encoding.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "keychain/keychain.h"
#include "vxault/vxault.h"

namespace varnox::vxve1 {
namespace {

// Serialises loading and creating the key among the processes of one installation: an
// flock on the home root directory itself, held until the returned lock goes. A root that
// cannot be made or locked fails the key load: two processes must never draw two keys.
Result<FileLock> lockRoot(const std::string& root) {
  if (auto s = fsutil::MkdirAll(root); !s) return Fail(s.error());
  return FileLock::Take(root, {.directory = true});
}

// 64 hexadecimal characters (either case) that decode to 32 bytes.
std::optional<SecretBytes> ParseHexKey(std::string_view text) {
  if (text.size() != 2 * crypto::kKeySize) return std::nullopt;
  auto raw = HexDecode(text);
  if (!raw) return std::nullopt;
  SecretBytes key(*raw);
  crypto::Zero(*raw);
  return key;
}

Result<SecretBytes> KeychainKey() {
  auto got = keychain::Get(kKeychainService, kKeychainAccount);
  if (got) {
    if (auto key = ParseHexKey(got->view())) return std::move(*key);
  } else if (!Is(got.error(), keychain::ErrNotFound)) {
    return Fail(got.error());  // unreadable is not absent: never draw over it
  }
  auto key = crypto::RandomKey();
  if (!key) return Fail(key.error());
  std::string hex = HexEncode(key->view());
  auto set = keychain::Set(kKeychainService, kKeychainAccount, hex);
  crypto::Zero(hex);
  if (!set) return Fail(Errorf("vxve1: 主密钥写入钥匙串失败: %w", set.error()));
  return std::move(*key);
}

// Reads the key file: *exists is false when there is none.
Result<SecretBytes> ReadKeyFile(const std::string& path, bool* exists) {
  *exists = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return SecretBytes();
    return Fail(fsutil::PathError("open", path, errno));
  }
  *exists = true;
  SecretBytes out(crypto::kKeySize + 1);  // one more, to tell a longer file
  size_t got = 0;
  for (;;) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return Fail(fsutil::PathError("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == out.size()) break;
  }
  close(fd);
  out.resize(got);
  return out;
}

// Writes the new key to a private temporary file and puts it in place: by link(), which
// fails when another process created the key first, or, over a malformed file, by rename().
// Returns false in *placed when the key file appeared meanwhile.
Status PlaceKeyFile(const std::string& root, const std::string& path, const SecretBytes& key, bool replace,
                    bool* placed) {
  *placed = false;
  std::string tmp = root + "/.tmp-vxve1-key-" + std::to_string(getpid());
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::PathError("open", tmp, errno));
  bool ok = write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
  int e = errno;
  close(fd);
  if (!ok) {
    unlink(tmp.c_str());
    return Fail(fsutil::PathError("write", tmp, e));
  }
  if (replace) {
    if (rename(tmp.c_str(), path.c_str()) != 0) {
      e = errno;
      unlink(tmp.c_str());
      return Fail(fsutil::PathError("rename", path, e));
    }
  } else {
    int rc = link(tmp.c_str(), path.c_str());
    e = errno;
    unlink(tmp.c_str());
    if (rc != 0) {
      if (e == EEXIST) return Ok();
      return Fail(fsutil::PathError("link", path, e));
    }
  }
  *placed = true;
  if (int dfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Ok();
}

Result<SecretBytes> FileKey(const std::string& root) {
  std::string path = root + "/" + std::string(kKeyFileName);
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool exists = false;
    auto cur = ReadKeyFile(path, &exists);
    if (!cur) return Fail(cur.error());
    if (exists && cur->size() == crypto::kKeySize) return std::move(*cur);
    auto key = crypto::RandomKey();
    if (!key) return Fail(key.error());
    if (auto s = fsutil::MkdirAll(root); !s) return Fail(s.error());
    bool placed = false;
    if (auto s = PlaceKeyFile(root, path, *key, exists, &placed); !s) return Fail(s.error());
    if (placed) return std::move(*key);
    // Another process made the key first: take that one.
  }
  return Fail(Sprintf("vxve1: 无法确定安装密钥：%s", path));
}

}  // namespace

KeyCache& keyCache() {
  static KeyCache c;
  return c;
}

Result<SecretBytes> masterKey() {
  auto& cache = keyCache();
  if (SecretBytes* k = cache.key.load(std::memory_order_acquire)) return k->clone();
  std::lock_guard lk(cache.mu);
  if (SecretBytes* k = cache.key.load(std::memory_order_acquire)) return k->clone();
  std::string root = vxault::Root();
  Result<SecretBytes> key = Fail("");
  {
    auto lock = lockRoot(root);
    if (!lock) return Fail(lock.error());
    key = keychain::AccountHome() ? KeychainKey() : FileKey(root);
  }
  if (!key) return Fail(key.error());  // nothing cached: the next use tries again
  cache.key.store(new SecretBytes(key->clone()), std::memory_order_release);
  return std::move(*key);
}

SubKeys DeriveSubKeys(const SecretBytes& key) {
  auto derive = [&](std::string_view label, size_t n) {
    std::string in(key.view());
    in.append(label);
    std::string digest = crypto::SM3(in);
    SecretBytes out(std::string_view(digest).substr(0, n));
    crypto::Zero(in);
    crypto::Zero(digest);
    return out;
  };
  return SubKeys{derive(kLabelEnc, 16), derive(kLabelMac, crypto::kDigestSize)};
}

}  // namespace varnox::vxve1
