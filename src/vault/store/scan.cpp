#include "vault/store/scan_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/utf8.h"
#include "vault/home/osfs_internal.h"

namespace varnox::vault {

bool isHeavyDir(std::string_view name) {
  static const std::set<std::string, std::less<>> heavy = {
      "node_modules", ".venv", "venv",  "__pycache__", ".gradle", ".cargo", "target",
      "Pods",         ".next", ".nuxt", "vendor",      "dist",    "build",  "coverage",
  };
  return heavy.contains(name);
}

std::string ModuleOfPath(std::string_view rel) {
  size_t i = rel.find('/');
  if (i == std::string_view::npos || i == 0) return "_root";
  return std::string(rel.substr(0, i));
}

namespace {

bool underDotDir(std::string_view path, std::string_view dir) {
  std::string prefix = std::string(dir) + "/";
  return path.starts_with(prefix) || path.find("/" + prefix) != std::string_view::npos;
}

}  // namespace

bool IsSecretPath(std::string_view rel) {
  std::string path = LowerASCII(rel);
  std::string base = filepath::Base(path);
  if (base == ".env" || base.starts_with(".env.") || base.ends_with(".env")) return true;
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".keystore", ".jks"})
    if (base.ends_with(ext)) return true;
  if (base.starts_with("id_rsa") || base.starts_with("id_ed25519")) return true;
  return underDotDir(path, ".ssh") || underDotDir(path, ".aws");
}

namespace {

struct Walk {
  std::vector<std::string> files;
  std::vector<std::string> not_utf8;
};

bool skippedAtTop(std::string_view rel) {
  return rel == ".git" || rel.starts_with(".git/") || rel.starts_with(".varnox");
}

Status walkDir(const std::string& dir, const std::string& rel_dir, Walk& w) {
  DIR* d = opendir(dir.c_str());
  if (!d) return Fail(fsutil::PathError("open", dir, errno));
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
    errno = 0;
  }
  int read_err = errno;
  closedir(d);
  if (read_err != 0) return Fail(fsutil::PathError("readdirent", dir, read_err));
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  for (const auto& e : entries) {
    std::string path = dir.ends_with('/') ? dir + e.name : dir + "/" + e.name;
    std::string rel = rel_dir.empty() ? e.name : rel_dir + "/" + e.name;
    if (skippedAtTop(rel)) continue;
    mode_t type;
    if (e.type != DT_UNKNOWN) {
      type = DTTOIF(e.type);
    } else {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) return Fail(fsutil::PathError("lstat", path, errno));
      type = st.st_mode & S_IFMT;
    }
    if (S_ISDIR(type)) {
      if (isHeavyDir(e.name)) continue;
      if (auto s = walkDir(path, rel, w); !s) return s;
      continue;
    }
    if (!S_ISREG(type)) continue;
    if (e.name.starts_with("._")) continue;
    if (!utf8::Valid(rel))
      w.not_utf8.push_back(rel);
    else
      w.files.push_back(std::move(rel));
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::string>> ScanTree(const std::string& root) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return Fail(fsutil::PathError("lstat", root, errno));
  // The root is never collected, and a root that is a link is not followed.
  if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{};
  Walk w;
  if (auto s = walkDir(root, "", w); !s) return Fail(s.error());
  if (!w.not_utf8.empty()) {
    constexpr size_t kShown = 20;
    std::vector<std::string> shown;
    for (size_t i = 0; i < w.not_utf8.size() && i < kShown; ++i) shown.push_back(Quote(w.not_utf8[i]));
    std::string more = w.not_utf8.size() > kShown ? Sprintf(" 等 %d 个", w.not_utf8.size()) : std::string();
    return Fail(Errorf("vault: 文件名不是有效的 UTF-8，无法原样入库（请先改名）: %v%s", shown, more));
  }
  std::sort(w.files.begin(), w.files.end());
  return w.files;
}

}  // namespace varnox::vault
