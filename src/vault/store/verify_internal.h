// The parts of verify.h that only the vault package itself calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "vault/home/paths.h"
#include "vault/store/meta.h"
#include "vault/store/verify.h"

namespace varnox::vault {

Result<bool> verifyWithDEK(const Paths& paths, std::string_view project, const SecretBytes& dek);
Status verifySealSigIfPresent(const Paths& paths, std::string_view project, const Meta& m);

}  // namespace varnox::vault
