// The parts of seal.h that only the vault package itself calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "vault/home/paths.h"
#include "vault/keys/seal.h"

namespace varnox::vault {

// Creates the pair with pass (empty: the stored pass, made when missing).
Status SealInit(const Paths& paths, std::string_view pass);

// The DEK encrypted to seal.pub (DER SM2 ciphertext).
Result<std::string> SealWrapDEK(const Paths& paths, const SecretBytes& dek);
// Writes vault/<project>/dek.seal (0600, atomic).
Status SaveSealWrapped(const Paths& paths, std::string_view project, std::string_view ciphertext);
// Decrypts a dek.seal; an empty pass tries the known passes in turn.
Result<SecretBytes> SealUnwrapDEK(const Paths& paths, std::string_view ciphertext, std::string_view pass);

// DER SM2 signature of a 32-byte digest with seal.key (no signer-ID hashing); an empty pass
// means the stored pass.
Result<std::string> SealSign(const Paths& paths, std::string_view pass, std::string_view digest);
Status SealVerify(const Paths& paths, std::string_view digest, std::string_view signature);

// Writes dek.seal for every project whose dek.env opens under the master key.
Status RewrapSealForAll(const Paths& paths);

// "seal-pass-" + first 6 bytes of SHA-256 of the cleaned home root, hex.
std::string sealPassAccount(const Paths& paths);
// A stored pass, or empty; never an error, never creates.
SecretBytes sealPassLookup(const Paths& paths);
// What sealPass fails with when no pass is stored or given and none may be made:
// "vault: 无封装私钥口令".
extern const Error ErrNoSealPass;
// The pass (stored, legacy shared item, VARNOX_SEAL_PASS), made and stored when create.
Result<SecretBytes> sealPass(const Paths& paths, bool create);

// How the seal pass reaches the keychain; replaceable so tests can stand in for it.
struct SealKeychain {
  std::function<bool()> use;  // keep the pass in the keychain (else seal/.pass)
  std::function<Result<SecretBytes>(std::string_view account)> get;
  std::function<Status(std::string_view account, std::string_view secret)> set;
  std::function<Status(std::string_view account)> del;
};
SealKeychain& sealKeychain();
// The real keychain functions (what sealKeychain holds until a test replaces them).
SealKeychain realSealKeychain();

}  // namespace varnox::vault
