// App-bundle signatures: a SHA-256 manifest of the companion app's bundle files, signed with
// SM2 (signer-ID digest) and checked file by file against a trusted public key. The `bundle`
// command signs and verifies with these; the app verifies itself at every start. The three
// files and the digest are described in BUNDLE_FORMAT.md beside this header.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/secret.h"
#include "base/warnings.h"
#include "vault/home/paths.h"

namespace varnox::vault {

struct BundleManifest {
  int64_t Version = 0;
  std::string CreatedAt;  // RFC 3339 UTC, up to nine fraction digits
  int64_t FileCount = 0;
  std::string Digest;                        // 64 lowercase hex
  std::map<std::string, std::string> Files;  // relative path -> SHA-256 hex, keys ascending
  std::string Root;                          // same as Digest; left out when empty

  // Members in the order above; "root" left out when empty.
  Json ToJson() const;
};

// Hashes the bundle's selected files and writes Contents/Resources/bundle.manifest.json.
Result<BundleManifest> BundleSign(const std::string& bundle);

struct BundleKey {
  std::string path;  // PEM private key
  SecretBytes pass;
};

// The signing key (VARNOX_BUNDLE_KEY, else seal/seal.key) and its pass (VARNOX_SEAL_PASS,
// else the stored seal pass, never a new one), proved by a trial signature.
Result<BundleKey> BundleSigningKey(const Paths& paths);

// Signs the manifest's digest text and writes bundle.manifest.sig and bundle.pub.
Status BundleSignSM2(const std::string& bundle, const std::string& key_path, const SecretBytes& pass);

// Checks every listed file, the public key against the trusted one (VARNOX_BUNDLE_PUB, else
// seal/seal.pub of the home root) and the signature over the recomputed digest. No error
// means the bundle passed; what it passed with a doubt (a stored digest of the older kind, no
// trusted key to check bundle.pub against) is added to warnings.
Status BundleVerify(const std::string& bundle, Warnings* warnings = nullptr);

}  // namespace varnox::vault
