// Swapping two directory entries in one step, so that a reader sees either the old or the
// new entry under each name and never neither. The data-key rekey of the vault swaps a
// fully built project folder with the live one this way. On macOS this is renamex_np with
// RENAME_SWAP; here (rename_exchange_linux.cpp) it is renameat2 with RENAME_EXCHANGE.
#pragma once

#include <string>

#include "base/error.h"

namespace varnox::platform {

// Wrapped by the error of ExchangePaths when the file system (or kernel) cannot swap
// entries atomically; nothing has been changed then.
extern const Error ErrExchangeUnsupported;

// Both paths must exist on the same file system. Errors carry "rename a b: reason".
Status ExchangePaths(const std::string& a, const std::string& b);

}  // namespace varnox::platform
