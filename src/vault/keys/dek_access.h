// Access to a project's 32-byte data key (DEK): dek.env (a KeyEnvelope under the master key)
// with dek.seal (encrypted to the seal key) as the fall-back, the key loading of settle and
// verify (session key first), the initialised-store check of ingest and the read-passphrase
// check of work start. The caller owns every returned key (SecretBytes zeroes itself).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"

namespace varnox::vault {

inline constexpr uint32_t kDEKEnvIters = 210000;

struct DEKWrap {
  bool env = false;
  bool seal = false;
};
DEKWrap DEKWrapState(const Paths& paths, std::string_view project);

// Wrapped by the refusal of a store without master.vxk ("vault: 库未初始化（缺 …）").
extern const Error ErrNotInitialized;
// Wrapped by the refusal of a wrong or missing passphrase while the passphrase wrap is on.
extern const Error ErrBadPassphrase;

}  // namespace varnox::vault
