#include "crypto/sm2.h"

#include <sys/stat.h>

#include <optional>

#include "crypto/vx.h"

namespace varnox::crypto {
namespace {

const uint8_t* Bytes(std::string_view s) { return s.empty() ? nullptr : reinterpret_cast<const uint8_t*>(s.data()); }

// The wrapper takes zero-terminated text; a value with a NUL inside would silently mean a
// shorter path or pass, so it is refused instead. The copy is wiped (it may be a pass).
class CText {
 public:
  explicit CText(std::string_view v) : ok_(v.find('\0') == std::string_view::npos), b_(v.size() + 1) {
    std::copy(v.begin(), v.end(), b_.data());
  }
  bool ok() const { return ok_; }
  const char* c_str() const { return reinterpret_cast<const char*>(b_.data()); }

 private:
  bool ok_;
  SecretBytes b_;
};

std::string Cut(const std::string& buf, size_t n) { return buf.substr(0, n); }

}  // namespace

Status SM2KeygenPEM(std::string_view priv_path, std::string_view pub_path, std::string_view pass) {
  CText priv(priv_path), pub(pub_path), pw(pass);
  if (!priv.ok() || !pub.ok() || !pw.ok() || vx_sm2_generate_to_pem(priv.c_str(), pub.c_str(), pw.c_str()) != 1)
    return Fail("crypto: sm2 keygen/pem failed");
  ::chmod(priv.c_str(), 0600);  // the file may have existed with a wider mode
  return Ok();
}

Result<std::string> SM2EncryptPEM(std::string_view pub_path, std::string_view plaintext) {
  CText pub(pub_path);
  std::string out(plaintext.size() + 256, '\0');
  size_t n = out.size();
  if (!pub.ok() || vx_sm2_encrypt_pem(pub.c_str(), Bytes(plaintext), plaintext.size(),
                                      reinterpret_cast<uint8_t*>(out.data()), &n) != 1)
    return Fail("crypto: sm2 encrypt failed");
  out.resize(n);
  return out;
}

Result<SecretBytes> SM2DecryptPEM(std::string_view priv_path, std::string_view pass, std::string_view ciphertext) {
  if (ciphertext.empty()) return Fail("crypto: 密文为空");
  CText priv(priv_path), pw(pass);
  SecretBytes out(ciphertext.size() + 256);
  size_t n = out.size();
  if (!priv.ok() || !pw.ok() ||
      vx_sm2_decrypt_pem(priv.c_str(), pw.c_str(), Bytes(ciphertext), ciphertext.size(), out.data(), &n) != 1)
    return Fail("crypto: sm2 decrypt failed");
  out.resize(n);
  return out;
}

Result<SecretBytes> SM2DecryptRaw(std::string_view priv_key, std::string_view ciphertext) {
  if (priv_key.empty() || ciphertext.empty()) return Fail("crypto: empty");
  SecretBytes out(ciphertext.size() + 256);
  size_t n = out.size();
  if (vx_sm2_decrypt_raw(Bytes(priv_key), priv_key.size(), Bytes(ciphertext), ciphertext.size(), out.data(), &n) != 1)
    return Fail("crypto: sm2 decrypt raw failed");
  out.resize(n);
  return out;
}

Result<std::string> SM2SignPEM(std::string_view priv_path, std::string_view pass, std::string_view digest) {
  if (digest.size() != 32) return Fail("crypto: dgst must be 32");
  CText priv(priv_path), pw(pass);
  std::string sig(128, '\0');
  size_t n = sig.size();
  if (!priv.ok() || !pw.ok() ||
      vx_sm2_sign_pem(priv.c_str(), pw.c_str(), Bytes(digest), reinterpret_cast<uint8_t*>(sig.data()), &n) != 1)
    return Fail("crypto: sm2 sign failed");
  return Cut(sig, n);
}

Status SM2VerifyPEM(std::string_view pub_path, std::string_view digest, std::string_view sig) {
  if (digest.size() != 32) return Fail("crypto: dgst must be 32");
  if (sig.empty()) return Fail("crypto: 签名为空");
  CText pub(pub_path);
  if (!pub.ok() || vx_sm2_verify_pem(pub.c_str(), Bytes(digest), Bytes(sig), sig.size()) != 1)
    return Fail("crypto: sm2 verify failed");
  return Ok();
}

Result<std::string> SM2SignPEMZA(std::string_view priv_path, std::string_view pass, std::string_view message) {
  CText priv(priv_path), pw(pass);
  std::string sig(128, '\0');
  size_t n = sig.size();
  if (!priv.ok() || !pw.ok() ||
      vx_sm2_sign_pem_za(priv.c_str(), pw.c_str(), Bytes(message), message.size(),
                         reinterpret_cast<uint8_t*>(sig.data()), &n) != 1)
    return Fail("crypto: sm2 ZA sign failed");
  return Cut(sig, n);
}

Status SM2VerifyRawPubZA(std::string_view pub, std::string_view message, std::string_view sig) {
  if (pub.empty() || message.empty() || sig.empty()) return Fail("crypto: empty");
  if (vx_sm2_verify_rawpub_za(Bytes(pub), pub.size(), Bytes(message), message.size(), Bytes(sig), sig.size()) != 1)
    return Fail("crypto: rawpub ZA verify failed");
  return Ok();
}

Result<std::string> SM2PublicRawFromPEM(std::string_view priv_path, std::string_view pass) {
  CText priv(priv_path), pw(pass);
  std::string out(65, '\0');
  if (!priv.ok() || !pw.ok() ||
      vx_sm2_pub_raw_from_pem(priv.c_str(), pw.c_str(), reinterpret_cast<uint8_t*>(out.data())) != 1)
    return Fail("crypto: export raw pubkey failed");
  return out;
}

Result<std::string> SM2PublicPoint(std::string_view pub) {
  std::string out(65, '\0');
  if (pub.empty() || vx_sm2_pub_point(Bytes(pub), pub.size(), reinterpret_cast<uint8_t*>(out.data())) != 1)
    return Fail("crypto: not an SM2 public key");
  return out;
}

}  // namespace varnox::crypto
