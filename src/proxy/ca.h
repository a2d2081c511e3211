// The proxy's own certificate authority and the short-lived leaf certificates it issues for
// the vendor hosts the proxy takes over.
//
// The authority lives in the keychain item varnox-mitm / ca as compact JSON {"cert_pem",
// "key_pem"}; an absent item or unusable content is replaced by a new authority, any other
// read failure gives an authority for this process only. Leaves are cached per host name
// (letter case significant); a cached leaf within an hour of its end is issued again with the
// same key, so the pin handed out for the name stays true. Profiles: FORMATS.md.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace varnox::proxy {

inline constexpr std::string_view kCAService = "varnox-mitm";
inline constexpr std::string_view kCAAccount = "ca";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;

// An issued leaf: the chain (leaf DER, then the authority's DER), its key, the parsed leaf.
struct LeafCert {
  std::vector<std::string> chain;
  PKeyPtr key;
  X509Ptr cert;
  X509Ptr ca;
  std::chrono::system_clock::time_point notAfter;
};
using LeafPtr = std::shared_ptr<const LeafCert>;

class CA {
 public:
  // The leaf for host, issued on first use.
  Result<LeafPtr> Leaf(std::string_view host);
  // base64 (padded) of the SHA-256 of the leaf's DER SubjectPublicKeyInfo.
  Result<std::string> LeafSPKI(std::string_view host);
  // base's bytes (when readable), directly followed by the authority's PEM; mode 0600.
  Status WriteTrustBundle(const std::string& path, const std::string& base) const;

  const std::string& certPEM() const { return certPEM_; }
  const std::string& keyPEM() const { return keyPEM_; }
  X509* cert() const { return cert_.get(); }
  // The clock the authority reads when it makes or issues a certificate; outlives the CA.
  void setClock(const Clock& c) { now_ = &c; }

  ~CA();

 private:
  friend Result<std::unique_ptr<CA>> parseCA(std::string_view certPEM, std::string_view keyPEM);
  friend Result<std::unique_ptr<CA>> newCA(const Clock& now);
  friend Result<std::unique_ptr<CA>> LoadOrCreateCA(const Clock& now);
  Result<LeafPtr> issue(std::string_view host, PKeyPtr key);

  X509Ptr cert_;
  PKeyPtr key_;
  std::string certPEM_, keyPEM_;
  const Clock* now_ = &SystemClock();
  std::mutex leafMu_;
  std::map<std::string, LeafPtr, std::less<>> leaves_;
};

// The stored authority, or a new one (stored when the item was absent or unusable).
Result<std::unique_ptr<CA>> LoadOrCreateCA(const Clock& now = SystemClock());
Result<std::unique_ptr<CA>> parseCA(std::string_view certPEM, std::string_view keyPEM);
Result<std::unique_ptr<CA>> newCA(const Clock& now = SystemClock());

}  // namespace varnox::proxy
