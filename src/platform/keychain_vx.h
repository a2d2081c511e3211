// The thin wrapper layer over the macOS Security framework that the in-process keychain
// route calls: small functions returning an OSStatus (0 on success) or a flag; texts are
// zero-terminated UTF-8. On Linux they work on this account's login keychain stand-in
// (keychain_store.h), the same store the `security` stand-in uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnox::platform {

// Adds a generic-password item. with_access: attach an access object whose trusted
// applications are the calling program followed by each of paths that can be made into one.
// replace: on a duplicate, delete the existing item and add again.
int32_t vx_add(const char* service, const char* account, const uint8_t* data, size_t data_len, const char* const* paths,
               int npaths, int with_access, int replace);
// Copies the item's data into a new buffer (at least one byte) that the caller frees with
// std::free; *out_len is the data's length.
int32_t vx_get(const char* service, const char* account, uint8_t** out_data, size_t* out_len);
int32_t vx_del(const char* service, const char* account);
// The system's message for status, or "OSStatus <status>" when it has none.
void vx_errmsg(int32_t status, char* buf, size_t buf_size);
// 1 when the default keychain exists and is locked, else 0.
int vx_keychain_locked();
// Turns keychain dialogs off for the rest of the process.
int32_t vx_no_ui();

// Whether keychain dialogs are still allowed in this process (false after vx_no_ui).
bool KeychainUserInteractionAllowed();
// How often vx_no_ui has been called in this process (observed by tests of the latch).
int KeychainNoUICalls();

}  // namespace varnox::platform
