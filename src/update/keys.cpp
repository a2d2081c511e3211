// The release key pair and the feed signatures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "crypto/ed25519.h"
#include "update/update.h"

namespace varnox::update {
namespace {

// Replaces path with data through path + ".tmp": a leftover or a planted link under that
// name is removed first, the new one is created exclusively without following links and
// with its final mode from the start, synced, then renamed over path.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(fsutil::PathError("remove", tmp, errno));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(fsutil::PathError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return Fail(fsutil::PathError(op, tmp, err));
  };
  if (fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    return Fail(fsutil::PathError("close", tmp, errno));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Fail(fsutil::PathError("rename", tmp, e));
  }
  if (int dir = open(filepath::Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  return Ok();
}

// Lowercase hex of a secret and a newline, never held outside SecretBytes.
SecretBytes HexLine(const SecretBytes& secret) {
  static constexpr char kDigits[] = "0123456789abcdef";
  SecretBytes out(secret.size() * 2 + 1);
  for (size_t i = 0; i < secret.size(); ++i) {
    out.data()[2 * i] = kDigits[secret.data()[i] >> 4];
    out.data()[2 * i + 1] = kDigits[secret.data()[i] & 0xf];
  }
  out.data()[out.size() - 1] = '\n';
  return out;
}

}  // namespace

Result<std::string> Keygen(const std::string& dir, bool force) {
  if (dir.empty()) return Fail("update: keygen 需要目录");
  if (auto st = fsutil::MkdirAll(dir, 0700); !st) return Fail(st.error());
  std::string key_path = filepath::Join({dir, "update.key"});
  std::string pub_path = filepath::Join({dir, "update.pub"});
  struct stat st;
  if (!force && stat(key_path.c_str(), &st) == 0)
    return Fail(Sprintf("update: %s 已存在（拒绝静默换钥；确需重生成请 --force 并重新分发 App）", key_path));
  auto kp = crypto::Ed25519Generate();
  if (!kp) return Fail(kp.error());
  SecretBytes seed_hex = HexLine(kp->seed);
  if (auto s = ReplaceFile(key_path, seed_hex.view(), 0600); !s) return Fail(s.error());
  std::string pub_hex = HexEncode(kp->pub);
  if (auto s = ReplaceFile(pub_path, pub_hex + "\n", 0644); !s) return Fail(s.error());
  return pub_hex;
}

Result<SecretBytes> LoadPrivateKey(const std::string& path) {
  auto text = fsutil::ReadSecretFile(path);
  if (!text) return Fail(text.error());
  std::string_view hex = TrimSpace(text->view());
  std::optional<std::string> seed = HexDecode(hex);
  auto wrong = Sprintf("update: 私钥格式非法（需 %d 字节 seed hex）", crypto::kEd25519SeedSize);
  if (!seed || seed->size() != crypto::kEd25519SeedSize) {
    if (seed) SecureZero(seed->data(), seed->size());
    return Fail(wrong);
  }
  auto priv = crypto::Ed25519PrivateFromSeed(*seed);
  SecureZero(seed->data(), seed->size());
  if (!priv) return Fail(priv.error());
  return std::move(*priv);
}

Result<std::string> Sign(const SecretBytes& private_key, std::string_view message) {
  auto sig = crypto::Ed25519Sign(private_key, message);
  if (!sig) return Fail(sig.error());
  return HexEncode(*sig);
}

Status Verify(std::string_view pub_text, std::string_view message, std::string_view sig_text) {
  auto pub = HexDecode(TrimSpace(pub_text));
  if (!pub || pub->size() != crypto::kEd25519PublicSize)
    return Fail(Sprintf("update: 公钥格式非法（需 %d 字节 hex）", crypto::kEd25519PublicSize));
  auto sig = HexDecode(TrimSpace(sig_text));
  if (!sig || sig->size() != crypto::kEd25519SignatureSize) return Fail("update: 签名格式非法");
  if (!crypto::Ed25519Verify(*pub, message, *sig)) return Fail("update: feed 签名校验失败（清单被篡改或密钥不匹配）");
  return Ok();
}

}  // namespace varnox::update
