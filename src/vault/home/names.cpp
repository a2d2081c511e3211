#include "vault/home/names.h"

#include <string>

#include "base/strfmt.h"
#include "base/strutil.h"

namespace varnox::vault {
namespace {

bool collidesWithStore(std::string_view name) {
  if (name.front() == '.') return true;
  std::string lower = LowerASCII(name);
  return lower.ends_with(".key") || lower == "keys";
}

}  // namespace

Status ValidateProjectID(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return Fail("vault: 项目名无效");
  // Every folder, marker, key file and batch named after the project must be creatable.
  if (name.size() > kMaxProjectNameBytes)
    return Fail(Sprintf("vault: 项目名无效（过长：%d 字节，上限 %d 字节）", static_cast<int64_t>(name.size()),
                        static_cast<int64_t>(kMaxProjectNameBytes)));
  if (name.find_first_of("/\\") != std::string_view::npos || name.find("..") != std::string_view::npos)
    return Fail("vault: 项目名不得含路径分隔符");
  // The system calls would cut the name at a NUL and reach another project's files.
  if (name.find('\0') != std::string_view::npos) return Fail("vault: 项目名无效（含 NUL 字符）");
  // Control bytes would forge lines in status output and reach keychain account names.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return Fail("vault: 项目名无效（含控制字符）");
  if (collidesWithStore(name))
    return Fail(Errorf("vault: 项目名无效：%q 与库内部文件名冲突（不得以 . 开头、以 .key 结尾或为 keys）", name));
  return Ok();
}

}  // namespace varnox::vault
