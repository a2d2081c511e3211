#include "vault/keys/bundle_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "crypto/sha256.h"
#include "crypto/sm2.h"
#include "keychain/keychain.h"
#include "vault/home/osfs_internal.h"
#include "vault/keys/seal_internal.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kManifestRel = "Contents/Resources/bundle.manifest.json";
constexpr std::string_view kSigRel = "Contents/Resources/bundle.manifest.sig";
constexpr std::string_view kPubRel = "Contents/Resources/bundle.pub";
constexpr std::string_view kInfoPlistRel = "Contents/Info.plist";
constexpr std::string_view kIconRel = "Contents/Resources/AppIcon.icns";
constexpr std::string_view kWalked[] = {"Contents/MacOS", "Contents/Resources", "Contents/Frameworks"};

// Signed once to prove key and pass before anything is written: 24 ASCII bytes.
constexpr std::string_view kTrialMessage = "varnox-bundle-key-probe1";
static_assert(kTrialMessage.size() == 24);

// Far above any real manifest, key or signature file; a larger one is not read into memory.
constexpr int64_t kMaxManifestBytes = 64 << 20;
constexpr int64_t kMaxKeyFileBytes = 64 << 10;
constexpr size_t kHashChunk = 1 << 20;

std::string BundlePath(const std::string& bundle, std::string_view rel) { return filepath::Join({bundle, rel}); }

// Lowercase hex SHA-256 of an opened regular file, read to its end.
Result<std::string> HashOpened(osfs::NoFollowFd& f) {
  crypto::SHA256Stream h;
  static thread_local std::vector<char> buf(kHashChunk);
  for (;;) {
    ssize_t n = read(f.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fsutil::PathError("read", f.path, errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return HexEncode(h.Finish());
}

// SHA-256 of rel below the bundle, opened as a regular file without following any link.
Result<std::string> HashBundleFile(const std::string& bundle, std::string_view rel) {
  auto f = osfs::OpenNoFollowAt(bundle, rel);
  if (!f) return Fail(f.error());
  return HashOpened(*f);
}

// A small file of the bundle (manifest, key, signature), read only as a regular file.
Result<std::string> ReadBundleFile(const std::string& bundle, std::string_view rel, int64_t max) {
  auto f = osfs::ReadNoFollowAt(bundle, rel, max);
  if (!f) return Fail(f.error());
  return std::move(f->content);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The value of the first <key>CFBundleExecutable</key> followed by a <string>, trimmed;
// blanks are allowed after the opening key tag and between the two elements.
std::optional<std::string> ExecutableFromPlist(std::string_view xml) {
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  auto skipBlanks = [&](size_t i) {
    while (i < xml.size() && isBlank(xml[i])) ++i;
    return i;
  };
  auto take = [&](size_t i, std::string_view lit) -> std::optional<size_t> {
    if (xml.substr(i, lit.size()) != lit) return std::nullopt;
    return i + lit.size();
  };
  for (size_t at = xml.find("<key>"); at != std::string_view::npos; at = xml.find("<key>", at + 1)) {
    auto i = take(skipBlanks(at + 5), "CFBundleExecutable</key>");
    if (!i) continue;
    i = take(skipBlanks(*i), "<string>");
    if (!i) continue;
    size_t end = xml.find('<', *i);
    if (end == std::string_view::npos || !take(end, "</string>")) continue;
    return std::string(TrimSpace(xml.substr(*i, end - *i)));
  }
  return std::nullopt;
}

// The main executable's relative path, or empty when none is to be left out.
std::string MainExecutable(const std::string& bundle) {
  std::string name;
  auto plist = osfs::ReadNoFollowAt(bundle, kInfoPlistRel, kMaxManifestBytes);
  std::optional<std::string> fromPlist;
  if (plist) fromPlist = ExecutableFromPlist(plist->content);
  if (fromPlist) {
    name = *fromPlist;
  } else {
    name = filepath::Base(filepath::Clean(bundle));
    if (name.ends_with(".app")) name.resize(name.size() - 4);
  }
  if (name.empty()) return "";
  return "Contents/MacOS/" + name;
}

// Everything below dirfd (the folder rel) that is neither a folder nor a link and whose own
// name does not begin with a point; hidden folders are entered. What cannot be read is
// skipped.
void WalkInto(int dirfd, const std::string& rel, std::set<std::string>& out) {
  DIR* d = fdopendir(dirfd);
  if (!d) {
    close(dirfd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  for (const auto& n : names) {
    struct stat st;
    if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string child = rel + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) WalkInto(sub, child, out);
      continue;
    }
    if (S_ISLNK(st.st_mode) || n.starts_with(".")) continue;
    // Special files are taken too: reading them fails the signing instead of blocking it.
    out.insert(child);
  }
  closedir(d);
}

// Opens the walked folder rel of the bundle without following a link on the way.
void Walk(const std::string& bundle, std::string_view rel, std::set<std::string>& out) {
  int fd = open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string part(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    if (next < 0) return;
    fd = next;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  WalkInto(fd, std::string(rel), out);
}

// A manifest path names a file inside the bundle only when it is relative and has no "."
// or ".." element (and no NUL, which would cut the name short).
bool SafeManifestPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The trusted signing key's point, or none when no trusted key is configured or present.
Result<std::optional<std::string>> TrustedBundleKey() {
  std::string path = settings::Value(settings::kBundlePub);
  bool configured = !path.empty();
  if (!configured) path = DefaultPaths().sealPub();
  int err = 0;
  auto text = fsutil::ReadFile(path, &err);
  if (!text) {
    if (!configured && err == ENOENT) return std::optional<std::string>();
    return Fail(Errorf("bundle: 读可信公钥 %s 失败: %w", path, text.error()));
  }
  std::string key = *text;
  if (key.find("-----BEGIN") == std::string::npos) {
    auto raw = HexDecode(TrimSpace(key));
    key = raw ? *raw : std::string();
  }
  auto point = crypto::SM2PublicPoint(key);
  if (!point) return Fail(Sprintf("bundle: 可信公钥 %s 无法解析（需 SM2 公钥 PEM 或 hex）", path));
  return std::optional<std::string>(std::move(*point));
}

}  // namespace

Json BundleManifest::ToJson() const {
  Json j = Json::object();
  j["version"] = Version;
  j["created_at"] = CreatedAt;
  j["file_count"] = FileCount;
  j["digest"] = Digest;
  Json files = Json::object();
  for (const auto& [k, v] : Files) files[k] = v;
  j["files"] = std::move(files);
  if (!Root.empty()) j["root"] = Root;
  return j;
}

Result<BundleManifest> ParseBundleManifest(std::string_view text) {
  auto j = ParseJson(text, "");
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("不是 JSON 对象");
  BundleManifest m;
  auto str = [&](const char* key, std::string* out) -> Status {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(Sprintf("%s 不是字符串", key));
    *out = it->get<std::string>();
    return Ok();
  };
  auto num = [&](const char* key, int64_t* out) -> Status {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) return Fail(Sprintf("%s 不是整数", key));
    *out = it->get<int64_t>();
    return Ok();
  };
  if (auto s = num("version", &m.Version); !s) return Fail(s.error());
  if (auto s = str("created_at", &m.CreatedAt); !s) return Fail(s.error());
  if (auto s = num("file_count", &m.FileCount); !s) return Fail(s.error());
  if (auto s = str("digest", &m.Digest); !s) return Fail(s.error());
  if (auto it = j->find("files"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return Fail("files 不是对象");
    for (auto f = it->begin(); f != it->end(); ++f) {
      if (!f.value().is_string()) return Fail(Sprintf("files[%q] 不是字符串", f.key()));
      m.Files[f.key()] = f.value().get<std::string>();
    }
  }
  if (auto s = str("root", &m.Root); !s) return Fail(s.error());
  return m;
}

std::string BundleDigest(const std::map<std::string, std::string>& files) {
  crypto::SHA256Stream h;
  for (const auto& [path, sum] : files) {
    h.Update(path);
    h.Update(std::string_view("\0", 1));
    h.Update(sum);
    h.Update("\n");
  }
  return HexEncode(h.Finish());
}

Result<BundleManifest> BundleSign(const std::string& bundle) {
  BundleManifest m;
  m.Version = 1;
  m.CreatedAt = RFC3339NanoUTC(Now());

  std::set<std::string> selected;
  for (std::string_view req : {kInfoPlistRel, kIconRel}) {
    struct stat st;
    if (stat(BundlePath(bundle, req).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return Fail(Sprintf("bundle: 缺少必需文件 %s", req));
    selected.emplace(req);
  }
  for (std::string_view dir : kWalked) Walk(bundle, dir, selected);
  for (std::string_view never : {kManifestRel, kSigRel, kPubRel}) selected.erase(std::string(never));
  if (std::string exe = MainExecutable(bundle); !exe.empty()) selected.erase(exe);

  for (const auto& rel : selected) {
    auto sum = HashBundleFile(bundle, rel);
    if (!sum) return Fail(Errorf("bundle: 读 %s 失败: %w", rel, sum.error()));
    m.Files[rel] = std::move(*sum);
  }
  m.FileCount = static_cast<int64_t>(m.Files.size());
  m.Digest = BundleDigest(m.Files);
  m.Root = m.Digest;
  if (auto s = atomicfile::WriteFile(BundlePath(bundle, kManifestRel), JsonCompact(m.ToJson()), 0644); !s)
    return Fail(s.error());
  return m;
}

Result<BundleKey> BundleSigningKey(const Paths& paths) {
  BundleKey key;
  key.path = settings::Value(settings::kBundleKey);
  if (key.path.empty()) key.path = paths.sealPriv();
  struct stat st;
  if (stat(key.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(fsutil::PathError("stat", key.path, errno));
    return Fail(
        Sprintf("bundle: 未找到整包 SM2 签名私钥 %s。下一步: 1) varnox init 后再 varnox seal init "
                "生成封装密钥对（App：初始化后点封装密钥）； 2) 或设 VARNOX_BUNDLE_KEY=<PEM 私钥路径> / 传 --key "
                "<pem>。拒绝只写清单不签名（那样 bundle verify 必败、App 启动即退出）",
                key.path));
  }
  if (std::string env = settings::Value(settings::kSealPass); !env.empty()) {
    key.pass = SecretBytes(env);
  } else {
    auto pass = sealPass(paths, false);
    if (!pass) {
      if (Is(pass.error(), ErrNoSealPass))
        return Fail(
            Sprintf("bundle: 缺封装私钥口令（钥匙串条目 %s/%s 与 seal/.pass 均无）。下一步: export "
                    "VARNOX_SEAL_PASS=<口令> 后重试",
                    "varnox", sealPassAccount(paths)));
      return Fail(
          Errorf("bundle: 无法读取封装私钥口令（钥匙串条目 %s/%s 或 seal/.pass）：%v。下一步: export "
                 "VARNOX_SEAL_PASS=<口令> 后重试",
                 "varnox", sealPassAccount(paths), pass.error()));
    }
    key.pass = std::move(*pass);
  }
  if (auto sig = crypto::SM2SignPEMZA(key.path, key.pass.view(), kTrialMessage); !sig)
    return Fail(Errorf("bundle: 签名私钥不可用（口令错或 PEM 损坏）: %w", sig.error()));
  return key;
}

Status BundleSignSM2(const std::string& bundle, const std::string& key_path, const SecretBytes& pass) {
  auto text = ReadBundleFile(bundle, kManifestRel, kMaxManifestBytes);
  if (!text) return Fail("bundle: 无清单，请先 bundle sign");
  auto m = ParseBundleManifest(*text);
  if (!m) return Fail(Errorf("bundle: 清单解析失败: %w", m.error()));
  auto sig = crypto::SM2SignPEMZA(key_path, pass.view(), m->Digest);
  if (!sig) return Fail(sig.error());
  if (auto s = atomicfile::WriteFile(BundlePath(bundle, kSigRel), HexEncode(*sig), 0644); !s) return s;
  auto pub = crypto::SM2PublicRawFromPEM(key_path, pass.view());
  if (!pub) return Fail(pub.error());
  return atomicfile::WriteFile(BundlePath(bundle, kPubRel), HexEncode(*pub), 0644);
}

Status BundleVerify(const std::string& bundle, Warnings* warnings) {
  auto text = ReadBundleFile(bundle, kManifestRel, kMaxManifestBytes);
  if (!text) return Fail("bundle: 无清单 bundle.manifest.json");
  auto m = ParseBundleManifest(*text);
  if (!m) return Fail(Errorf("bundle: 清单解析失败: %w", m.error()));
  if (m->Files.empty()) return Fail("bundle: 清单为空");

  // Every path is judged before any file is opened: none may point outside the bundle.
  for (const auto& [rel, _] : m->Files)
    if (!SafeManifestPath(rel)) return Fail(Sprintf("bundle: 清单路径非法: %q", rel));
  for (const auto& [rel, want] : m->Files) {
    auto got = HashBundleFile(bundle, rel);
    if (!got) return Fail(Sprintf("bundle: 缺少 %s", rel));
    if (*got != want) return Fail(Sprintf("bundle: %s 哈希不符", rel));
  }

  std::string digest = BundleDigest(m->Files);
  if (!m->Digest.empty() && m->Digest != digest)
    Warn(warnings, "bundle: warning: digest 字段与旧算法不一致（以文件清单重算值验签）");

  if (!Exists(BundlePath(bundle, kPubRel)))
    return Fail("bundle: 缺 bundle.pub（签名公钥），拒绝放行；请用 package-app.sh 重打包");
  if (!Exists(BundlePath(bundle, kSigRel))) return Fail("bundle: 有公钥无签名");
  auto pubText = ReadBundleFile(bundle, kPubRel, kMaxKeyFileBytes);
  if (!pubText) return Fail(Errorf("bundle: 读公钥失败: %w", pubText.error()));
  auto sigText = ReadBundleFile(bundle, kSigRel, kMaxKeyFileBytes);
  if (!sigText) return Fail(Errorf("bundle: 读签名失败: %w", sigText.error()));
  auto pub = HexDecode(TrimSpace(*pubText));
  if (!pub) return Fail("bundle: 公钥非 hex");
  auto sig = HexDecode(TrimSpace(*sigText));
  if (!sig) return Fail("bundle: 签名非 hex");
  if (pub->empty()) return Fail("bundle: 公钥为空");

  // bundle.pub travels with the bundle, so whoever changes the bundle can replace it: it
  // counts only when it is the key this installation trusts.
  auto trusted = TrustedBundleKey();
  if (!trusted) return Fail(trusted.error());
  if (*trusted) {
    auto point = crypto::SM2PublicPoint(*pub);
    if (!point || *point != **trusted)
      return Fail("bundle: bundle.pub 不是可信签名公钥（VARNOX_BUNDLE_PUB 或 seal/seal.pub），拒绝放行");
  } else {
    Warn(warnings,
         "bundle: warning: 无可信签名公钥（未设 VARNOX_BUNDLE_PUB，也无 seal/seal.pub），bundle.pub 未经核对");
  }

  // Only the digest recomputed from the checked files counts: a stored digest that differs
  // is never tried, or a genuine signature would cover edited files and hashes.
  if (auto st = crypto::SM2VerifyRawPubZA(*pub, digest, *sig); !st)
    return Fail(Errorf("bundle: SM2 签名无效: %w", st.error()));
  return Ok();
}

}  // namespace varnox::vault
