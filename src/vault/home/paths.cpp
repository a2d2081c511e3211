#include "vault/home/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "vault/home/osfs_internal.h"
#include "vaultdirs/vaultdirs.h"
#include "vxault/vxault.h"

namespace varnox::vault {

using filepath::Join;

std::string Paths::ProjectDir(std::string_view p) const { return Join({Vault, p}); }
std::string Paths::metaPath(std::string_view p) const { return Join({Vault, p, "meta.json"}); }
std::string Paths::dekPath(std::string_view p) const { return Join({Vault, p, "dek.env"}); }
std::string Paths::manPath(std::string_view p) const { return Join({Vault, p, "manifest.enc"}); }
std::string Paths::merklePath(std::string_view p) const { return Join({Vault, p, "project.merkle"}); }
std::string Paths::objPath(std::string_view p, std::string_view module, std::string_view sum) const {
  return Join({Vault, p, "objects", module, sum});
}
std::string Paths::objPathLegacy(std::string_view p, std::string_view sum) const {
  return Join({Vault, p, "objects", sum});
}
std::string Paths::PlainDir(std::string_view p) const { return Join({Plain, p}); }
std::string Paths::SessionMarker(std::string_view p) const { return Join({Plain, ".varnox-active-" + std::string(p)}); }
std::string Paths::SessionDEKPath(std::string_view p) const {
  return Join({Plain, ".varnox-active-" + std::string(p) + ".key"});
}
std::string Paths::TrashDir() const { return Join({Vault, ".trash"}); }
std::string Paths::exportsPath() const { return Join({Control, "exports.json"}); }
std::string Paths::hashPath(std::string_view p) const { return Join({Root, "hashes", std::string(p) + ".hash.json"}); }
std::string Paths::keysPath() const { return Join({Root, "keystore", "keys.json"}); }
std::string Paths::sealDir() const { return Join({Root, "seal"}); }
std::string Paths::sealPriv() const { return Join({Root, "seal", "seal.key"}); }
std::string Paths::sealPub() const { return Join({Root, "seal", "seal.pub"}); }
std::string Paths::sealPassFile() const { return Join({Root, "seal", ".pass"}); }

Paths NewPaths(std::string_view root) {
  return Paths{
      .Root = std::string(root),
      .Vault = Join({root, "vault"}),
      .Plain = Join({root, "plain"}),
      .Control = Join({root, "control"}),
      .Audit = Join({root, "audit"}),
      .Quarantine = Join({root, "quarantine"}),
  };
}

Paths DefaultPaths() { return NewPaths(vxault::Root()); }

namespace {

// The path with its symbolic links resolved, or the path itself when that fails.
std::string resolvedOr(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return buf;
  return path;
}

size_t componentCount(std::string_view cleaned_abs) {
  size_t n = 0;
  bool in = false;
  for (char c : cleaned_abs) {
    if (c == '/') {
      in = false;
    } else if (!in) {
      in = true;
      ++n;
    }
  }
  return n;
}

constexpr mode_t kGroupOther = 077;

// A regular file (never a link or special file) with group or other bits loses them.
void tightenFile(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & kGroupOther) == 0) return;
  // AT_SYMLINK_NOFOLLOW: an entry swapped for a link meanwhile is left alone.
  (void)fchmodat(AT_FDCWD, path.c_str(), st.st_mode & 0700, AT_SYMLINK_NOFOLLOW);
}

void tightenFilesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_DIR) continue;
    names.emplace_back(name);
  }
  closedir(d);
  for (const auto& name : names) tightenFile(Join({dir, name}));
}

}  // namespace

bool safeTightenRoot(std::string_view root) {
  if (root.empty()) return false;
  auto abs = filepath::Abs(root);
  if (!abs) return false;
  std::string path = resolvedOr(*abs);
  if (path == "/" || componentCount(path) < 2) return false;

  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_mode & (S_ISVTX | S_IWOTH)) return false;
  if (st.st_uid != getuid()) return false;

  const char* home_env = std::getenv("HOME");
  if (!home_env || !*home_env) return true;
  std::string home = resolvedOr(home_env);
  if (filepath::Clean(home) == path) return false;
  auto rel = filepath::Rel(path, home);
  if (!rel) return true;
  // The root must not be the home directory or lie above it.
  return *rel == ".." || rel->starts_with("../");
}

Status Paths::Ensure() const {
  for (const auto& dir : vaultdirs::Top(Root)) {
    if (auto s = fsutil::MkdirAll(dir, 0700); !s) return s;
  }
  TightenExisting();
  return Ok();
}

void Paths::TightenExisting() const {
  if (!safeTightenRoot(Root)) return;
  for (const auto& dir : vaultdirs::Existing(Root)) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & kGroupOther) != 0) (void)chmod(dir.c_str(), st.st_mode & 0700);
  }
  tightenFilesIn(Root);
  for (const auto& name : vaultdirs::Names()) tightenFilesIn(Join({Root, name}));
}

}  // namespace varnox::vault
