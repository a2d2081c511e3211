// File reading for the project store: whole-file reads whose failures carry the operating
// system's "op path: reason" text and can be told apart from failures to open what was read
// (verify reports a missing object differently from one that does not unseal).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::vault {

// Wrapped by every error of ReadWholeFile: the read itself failed (missing, unreadable).
extern const Error ErrFilePath;

// The file's bytes, or an error with the OS text that wraps ErrFilePath.
Result<std::string> ReadWholeFile(const std::string& path);

// True when path names an existing entry (links followed).
bool PathExists(const std::string& path);

}  // namespace varnox::vault
