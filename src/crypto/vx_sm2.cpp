// Wrapper layer, SM2 half: key files, encryption and signatures through OpenSSL's EVP.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "atomicfile/atomicfile.h"
#include "crypto/vx.h"

namespace varnox::crypto {
namespace {

// The default signer ID of GB/T 32918.2. OpenSSL 3 defaults to an empty ID, so every Z
// operation sets it explicitly.
constexpr char kSignerId[] = "1234567812345678";
constexpr size_t kSignerIdLen = 16;
// PBKDF2 rounds protecting the private key file.
constexpr int kPemIterations = 65536;
constexpr int kPemSaltLen = 16;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_SIG* p) const { X509_SIG_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }  // clears the secure part
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;
using Key = Own<EVP_PKEY>;

// A small buffer of secret bytes that is wiped on every way out.
struct Wiped {
  explicit Wiped(size_t n) : buf(n, '\0') {}
  ~Wiped() { vx_zero(buf.data(), buf.size()); }
  std::string buf;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(buf.data()); }
};

// Whole file in memory; the file is open only for this read.
bool ReadFile(const char* path, std::string* out) {
  if (!path) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  bool ok = true;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out->append(buf, n);
    if (out->size() > (1u << 20)) {  // no key file is anywhere near this
      ok = false;
      break;
    }
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  return ok;
}

// Writes data to path in place; mode applies when the file is created.
// A key file replaced atomically (synced temporary file renamed into place) with mode 0600
// from the start; the folder must exist already, as for a plain write.
bool WriteKeyFile(const char* path, const char* data, size_t len) {
  if (!path) return false;
  std::string p(path);
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return static_cast<bool>(atomicfile::WriteFile(p, std::string_view(data, len), 0600));
}

// Key files are never prompted for: a PEM that wants a pass it was not given fails.
int NoPrompt(char*, int, int, void*) { return -1; }

bool IsSM2(const EVP_PKEY* k) { return k && EVP_PKEY_is_a(k, "SM2"); }

// Encrypted PKCS#8 PEM ("ENCRYPTED PRIVATE KEY") under pass.
Key LoadPrivatePEM(const char* path, const char* pass) {
  if (!pass) return nullptr;
  std::string pem;
  if (!ReadFile(path, &pem) || pem.size() > INT32_MAX) return nullptr;
  Own<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Own<X509_SIG> enc(PEM_read_bio_PKCS8(bio.get(), nullptr, NoPrompt, nullptr));
  if (!enc) return nullptr;
  Own<PKCS8_PRIV_KEY_INFO> info(PKCS8_decrypt(enc.get(), pass, static_cast<int>(std::strlen(pass))));
  if (!info) return nullptr;
  Key key(EVP_PKCS82PKEY(info.get()));
  return IsSM2(key.get()) ? std::move(key) : nullptr;
}

Key LoadPublicPEM(const char* path) {
  std::string pem;
  if (!ReadFile(path, &pem) || pem.size() > INT32_MAX) return nullptr;
  Own<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPrompt, nullptr));
  return IsSM2(key.get()) ? std::move(key) : nullptr;
}

// Public key from the point 0x04 || X || Y; the point must lie on the curve.
Key PublicFromPoint(const uint8_t point[65]) {
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("SM2"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), 65),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  Key key(raw);
  // fromdata checks the encoding; check the point lies on the curve as well.
  Own<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return key;
}

Key PublicFromBytes(const uint8_t* pub, size_t len) {
  if (!pub || len == 0) return nullptr;
  if (len == 65 && pub[0] == 0x04) return PublicFromPoint(pub);
  if (len == 64) {
    uint8_t point[65];
    point[0] = 0x04;
    std::memcpy(point + 1, pub, 64);
    return PublicFromPoint(point);
  }
  if (len > INT32_MAX) return nullptr;
  const uint8_t* p = pub;
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(len)));
  if (!key || p != pub + len || !IsSM2(key.get())) return nullptr;
  return key;
}

// Unencrypted DER private key, any structure OpenSSL's decoders know for SM2.
Key PrivateFromDER(const uint8_t* der, size_t len) {
  EVP_PKEY* raw = nullptr;
  Own<OSSL_DECODER_CTX> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", nullptr, nullptr, EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!dctx) return nullptr;
  const uint8_t* p = der;
  size_t left = len;
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1) {
    EVP_PKEY_free(raw);
    return nullptr;
  }
  Key key(raw);
  if (left != 0 || !IsSM2(key.get())) return nullptr;
  return key;
}

// Key pair from the 32-byte private value d (big-endian), 1 <= d < n.
Key PrivateFromScalar(const uint8_t d32[32]) {
  Own<EC_GROUP> group(EC_GROUP_new_by_curve_name(NID_sm2));
  Own<BN_CTX> bn_ctx(BN_CTX_new());
  Own<BIGNUM> d(BN_secure_new());
  if (!group || !bn_ctx || !d || !BN_bin2bn(d32, 32, d.get())) return nullptr;
  const BIGNUM* order = EC_GROUP_get0_order(group.get());
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), order) >= 0) return nullptr;
  Own<EC_POINT> q(EC_POINT_new(group.get()));
  uint8_t point[65];
  if (!q || EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, bn_ctx.get()) != 1 ||
      EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, bn_ctx.get()) !=
          sizeof point)
    return nullptr;
  Own<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1)
    return nullptr;
  Own<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return Key(raw);
}

// True when in is exactly one DER SEQUENCE: OpenSSL ignores bytes after the ciphertext
// structure, and a ciphertext that can grow a tail without failing invites confusion.
bool IsOneDerSequence(const uint8_t* in, size_t len) {
  if (len < 2 || in[0] != 0x30) return false;
  size_t header = 2, body = in[1];
  if (in[1] & 0x80) {
    size_t n = in[1] & 0x7f;
    if (n == 0 || n > 3 || len < 2 + n) return false;
    body = 0;
    for (size_t i = 0; i < n; i++) body = body << 8 | in[2 + i];
    header += n;
  }
  return header + body == len;
}

// Runs the EVP decrypt of in under key into out (capacity *out_len).
int Decrypt(EVP_PKEY* key, const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len) {
  if (!key || !in || !out || !out_len || !IsOneDerSequence(in, in_len)) return 0;
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t bound = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_decrypt(ctx.get(), nullptr, &bound, in, in_len) != 1)
    return 0;
  // The library's size is an upper bound; decrypt beside the output and copy what fits.
  Wiped tmp(bound);
  size_t n = bound;
  if (EVP_PKEY_decrypt(ctx.get(), tmp.data(), &n, in, in_len) != 1 || n > *out_len) return 0;
  std::memcpy(out, tmp.data(), n);
  *out_len = n;
  return 1;
}

int CopyOut(const uint8_t* src, size_t n, uint8_t* out, size_t* out_len) {
  if (!out || !out_len || n > *out_len) return 0;
  std::memcpy(out, src, n);
  *out_len = n;
  return 1;
}

// A digest sign or verify context over SM3 with the standard signer ID.
Own<EVP_MD_CTX> ZContext(EVP_PKEY* key, bool sign) {
  Own<EVP_MD_CTX> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md) return nullptr;
  int ok = sign ? EVP_DigestSignInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr)
                : EVP_DigestVerifyInit_ex(md.get(), &pctx, "SM3", nullptr, nullptr, key, nullptr);
  if (ok != 1 || !pctx || EVP_PKEY_CTX_set1_id(pctx, kSignerId, kSignerIdLen) != 1) return nullptr;
  return md;
}

}  // namespace

int vx_sm2_generate_to_pem(const char* priv_path, const char* pub_path, const char* pass) {
  if (!priv_path || !pub_path || !pass) return 0;
  Own<EVP_PKEY_CTX> gen(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 || EVP_PKEY_keygen(gen.get(), &raw) != 1) return 0;
  Key key(raw);
  Own<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return 0;
  // PBES2: PBKDF2 (HMAC-SHA256, the library's PRF) and SM4-CBC.
  Own<X509_SIG> enc(PKCS8_encrypt_ex(-1, EVP_sm4_cbc(), pass, static_cast<int>(std::strlen(pass)), nullptr, kPemSaltLen,
                                     kPemIterations, info.get(), nullptr, nullptr));
  info.reset();
  Own<BIO> priv_bio(BIO_new(BIO_s_mem()));
  Own<BIO> pub_bio(BIO_new(BIO_s_mem()));
  if (!enc || !priv_bio || !pub_bio || PEM_write_bio_PKCS8(priv_bio.get(), enc.get()) != 1 ||
      PEM_write_bio_PUBKEY(pub_bio.get(), key.get()) != 1)
    return 0;
  key.reset();
  char* data = nullptr;
  long n = BIO_get_mem_data(priv_bio.get(), &data);
  // Both files appear whole or not at all, never readable by others. The public key comes
  // last: its presence marks a complete pair, so a failed write of it takes the private key
  // back out instead of leaving half a pair that could never be made again.
  if (n <= 0 || !WriteKeyFile(priv_path, data, static_cast<size_t>(n))) return 0;
  n = BIO_get_mem_data(pub_bio.get(), &data);
  if (n <= 0 || !WriteKeyFile(pub_path, data, static_cast<size_t>(n))) {
    ::unlink(priv_path);
    return 0;
  }
  return 1;
}

int vx_sm2_encrypt_pem(const char* pub_path, const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len) {
  // An empty message has nothing to encrypt; the standard's format starts at one byte.
  if (!in || in_len == 0 || !out || !out_len) return 0;
  Key key = LoadPublicPEM(pub_path);
  if (!key) return 0;
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  size_t bound = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_encrypt(ctx.get(), nullptr, &bound, in, in_len) != 1)
    return 0;
  std::string tmp(bound, '\0');
  size_t n = bound;
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<uint8_t*>(tmp.data()), &n, in, in_len) != 1) return 0;
  return CopyOut(reinterpret_cast<const uint8_t*>(tmp.data()), n, out, out_len);
}

int vx_sm2_decrypt_pem(const char* priv_path, const char* pass, const uint8_t* in, size_t in_len, uint8_t* out,
                       size_t* out_len) {
  Key key = LoadPrivatePEM(priv_path, pass);
  return Decrypt(key.get(), in, in_len, out, out_len);
}

int vx_sm2_decrypt_raw(const uint8_t* key_bytes, size_t key_len, const uint8_t* in, size_t in_len, uint8_t* out,
                       size_t* out_len) {
  if (!key_bytes || key_len == 0) return 0;
  Key key = PrivateFromDER(key_bytes, key_len);
  if (!key && key_len == 32) key = PrivateFromScalar(key_bytes);
  return Decrypt(key.get(), in, in_len, out, out_len);
}

int vx_sm2_sign_pem(const char* priv_path, const char* pass, const uint8_t dgst[32], uint8_t* sig, size_t* sig_len) {
  if (!dgst) return 0;
  Key key = LoadPrivatePEM(priv_path, pass);
  if (!key) return 0;
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  uint8_t buf[128];
  size_t n = sizeof buf;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), buf, &n, dgst, 32) != 1) return 0;
  return CopyOut(buf, n, sig, sig_len);
}

int vx_sm2_verify_pem(const char* pub_path, const uint8_t dgst[32], const uint8_t* sig, size_t sig_len) {
  if (!dgst || !sig || sig_len == 0) return 0;
  Key key = LoadPublicPEM(pub_path);
  if (!key) return 0;
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return 0;
  return EVP_PKEY_verify(ctx.get(), sig, sig_len, dgst, 32) == 1 ? 1 : 0;
}

int vx_sm2_sign_pem_za(const char* priv_path, const char* pass, const uint8_t* msg, size_t msg_len, uint8_t* sig,
                       size_t* sig_len) {
  if (!msg && msg_len != 0) return 0;
  Key key = LoadPrivatePEM(priv_path, pass);
  if (!key) return 0;
  Own<EVP_MD_CTX> md = ZContext(key.get(), true);
  uint8_t buf[128];
  size_t n = sizeof buf;
  static const uint8_t kNone = 0;
  if (!md || EVP_DigestSign(md.get(), buf, &n, msg ? msg : &kNone, msg_len) != 1) return 0;
  return CopyOut(buf, n, sig, sig_len);
}

int vx_sm2_verify_rawpub_za(const uint8_t* pub, size_t pub_len, const uint8_t* msg, size_t msg_len, const uint8_t* sig,
                            size_t sig_len) {
  if ((!msg && msg_len != 0) || !sig || sig_len == 0) return 0;
  Key key = PublicFromBytes(pub, pub_len);
  if (!key) return 0;
  Own<EVP_MD_CTX> md = ZContext(key.get(), false);
  static const uint8_t kNone = 0;
  if (!md) return 0;
  return EVP_DigestVerify(md.get(), sig, sig_len, msg ? msg : &kNone, msg_len) == 1 ? 1 : 0;
}

int vx_sm2_pub_raw_from_pem(const char* priv_path, const char* pass, uint8_t out[65]) {
  if (!out) return 0;
  Key key = LoadPrivatePEM(priv_path, pass);
  if (!key) return 0;
  uint8_t buf[133];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n) != 1 || n != 65 ||
      buf[0] != 0x04)
    return 0;
  std::memcpy(out, buf, 65);
  return 1;
}

int vx_sm2_pub_point(const uint8_t* pub, size_t pub_len, uint8_t out[65]) {
  if (!pub || pub_len == 0 || !out || pub_len > INT32_MAX) return 0;
  static constexpr std::string_view kPemHead = "-----BEGIN";
  std::string_view text(reinterpret_cast<const char*>(pub), pub_len);
  Key key;
  if (text.find(kPemHead) != std::string_view::npos) {
    Own<BIO> bio(BIO_new_mem_buf(pub, static_cast<int>(pub_len)));
    if (!bio) return 0;
    key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPrompt, nullptr));
    if (!IsSM2(key.get())) return 0;
  } else {
    key = PublicFromBytes(pub, pub_len);
  }
  if (!key) return 0;
  uint8_t buf[133];
  size_t n = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &n) != 1 || n != 65 ||
      buf[0] != 0x04)
    return 0;
  std::memcpy(out, buf, 65);
  return 1;
}

}  // namespace varnox::crypto
