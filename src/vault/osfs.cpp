#include "vault/osfs.h"

#include "base/fsutil.h"

namespace varnox::vault::osfs {

Error PathError(std::string_view op, std::string_view path, int err) { return fsutil::PathError(op, path, err); }

Status MkdirAll(const std::string& path, mode_t mode) { return fsutil::MkdirAll(path, mode); }

}  // namespace varnox::vault::osfs
