// Small file-system helpers every package shares: operating-system errors in the
// "op path: reason" form that callers pass up unchanged, directory creation with missing
// parents, and whole-file reads (plain, or for key material with every buffer wiped).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::fsutil {

// "op path: reason" for the errno value err.
Error PathError(std::string_view op, std::string_view path, int err);

// Creates path and its missing parents with mode (subject to the umask); an existing
// directory is success, an existing non-directory fails with "mkdir path: Not a directory".
Status MkdirAll(const std::string& path, mode_t mode = 0700);

// The whole file; failures are PathError texts ("open …", "read …"). errno_out, when given,
// receives the errno of a failure (ENOENT for a missing file).
Result<std::string> ReadFile(const std::string& path, int* errno_out = nullptr);

// The rest of the open file fd (its own reads, fd stays open), read straight into the
// result, which is sized from the file's length when it has one; a failed read is the
// PathError "read path: …" and errno_out receives its errno.
Result<std::string> ReadFd(int fd, const std::string& path, int* errno_out = nullptr);

// path with every link resolved (realpath); none when it cannot be resolved (missing).
std::optional<std::string> RealPath(const std::string& path);

// ReadFile for a secret: the bytes land in SecretBytes and the read buffer is zeroed on
// every way out, so no copy of the secret is left behind in freed memory.
Result<SecretBytes> ReadSecretFile(const std::string& path, int* errno_out = nullptr);

}  // namespace varnox::fsutil
