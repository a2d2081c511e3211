#include "vault/session/workspace_path.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "vault/home/osfs_internal.h"

namespace varnox::vault {

bool pathUnder(std::string_view dir, std::string_view path) {
  std::string d = filepath::Clean(dir);
  std::string p = filepath::Clean(path);
  if (p == d) return true;
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

Result<std::string> SafeWorkspacePath(std::string_view root, std::string_view rel) {
  if (rel.empty()) return Fail("vault: 路径不得为空");
  if (rel.find('\0') != std::string_view::npos) return Fail("vault: 路径含非法字符");
  if (rel.front() == '/') return Fail("vault: 工作区路径必须为相对路径");
  std::string clean = filepath::Clean(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return Fail("vault: 工作区路径越界");
  std::string joined = filepath::Join({root, clean});
  if (!pathUnder(root, joined)) return Fail("vault: 工作区路径越界");
  return joined;
}

namespace {

Result<std::string> evalSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf)) return std::string(buf);
  return Fail(fsutil::PathError("lstat", path, errno));
}

}  // namespace

Status CheckWorkspaceWriteTarget(std::string_view root, std::string_view target) {
  std::string root_s(root);
  auto resolved_root = evalSymlinks(root_s);
  std::string real_root = resolved_root ? *resolved_root : filepath::Clean(root);

  std::string t(target);
  auto parent = evalSymlinks(filepath::Dir(t));
  if (!parent) return Fail(Errorf("vault: 工作区路径不可解析: %w", parent.error()));
  if (!pathUnder(real_root, *parent)) return Fail("vault: 工作区路径经符号链接逃逸");

  struct stat st;
  if (lstat(t.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return Fail("vault: 目标是符号链接，拒绝写入");
  return Ok();
}

}  // namespace varnox::vault
