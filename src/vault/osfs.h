// Small file-system helpers shared inside the vault package: operating-system errors in the
// "op path: reason" form that the vault passes up unchanged, and directory creation with
// missing parents.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::vault::osfs {

// "op path: reason" for the errno value err.
Error PathError(std::string_view op, std::string_view path, int err);

// Creates path and its missing parents with mode (subject to the umask); an existing
// directory is success, an existing non-directory fails with "mkdir path: Not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace varnox::vault::osfs
