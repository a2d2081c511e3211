#include "platform/rename_exchange.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "base/strfmt.h"

namespace varnox::platform {

const Error ErrExchangeUnsupported("platform: 文件系统不支持原子交换目录");

Status ExchangePaths(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return Ok();
  int e = errno;
  if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP)
    return Fail(Errorf("rename %s %s: %s: %w", a, b, std::strerror(e), ErrExchangeUnsupported));
  return Fail(Sprintf("rename %s %s: %s", a, b, std::strerror(e)));
}

}  // namespace varnox::platform
