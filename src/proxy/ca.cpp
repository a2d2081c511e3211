#include "proxy/ca.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "crypto/sha256.h"
#include "keychain/keychain.h"

namespace varnox::proxy {

namespace {

using namespace std::chrono;

Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return Error(Sprintf("%s: %s", what, buf));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<PKeyPtr> newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) return Fail(sslError("EC P-256"));
  return PKeyPtr(k, PKeyFree{});
}

// A uniformly random serial in [1, 2^128]; the Unix time in nanoseconds when the random
// source fails.
bool setSerial(X509* x) {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) return false;
  unsigned char raw[16];
  bool ok;
  if (RAND_bytes(raw, sizeof raw) == 1) {
    ok = BN_bin2bn(raw, sizeof raw, bn) != nullptr && BN_add_word(bn, 1) == 1;
  } else {
    uint64_t ns = static_cast<uint64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
    ok = BN_set_word(bn, ns) == 1;
  }
  ok = ok && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
  BN_free(bn);
  return ok;
}

bool setTimes(X509* x, system_clock::time_point from, system_clock::time_point to) {
  time_t a = system_clock::to_time_t(from), b = system_clock::to_time_t(to);
  return ASN1_TIME_set(X509_getm_notBefore(x), a) != nullptr && ASN1_TIME_set(X509_getm_notAfter(x), b) != nullptr;
}

bool addExt(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// One IP address entry when host is the text of an address, else one DNS name; built
// directly so that no character of the name is read as configuration syntax.
bool addSAN(X509* x, std::string_view host) {
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* gn = nullptr;
  std::string h(host);
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(h.c_str())) {
    gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_IPADD, ip);
  } else {
    ERR_clear_error();
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, h.data(), static_cast<int>(h.size()));
    gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, GEN_DNS, dns);
  }
  sk_GENERAL_NAME_push(names, gn);
  bool ok = X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, 0) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

std::string pemOf(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), x);
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string derOf(X509* x) {
  unsigned char* out = nullptr;
  int n = i2d_X509(x, &out);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// The first PEM block of text: (type, DER bytes).
std::optional<std::pair<std::string, std::string>> firstBlock(std::string_view text) {
  BioPtr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::pair<std::string, std::string> out{name, std::string(reinterpret_cast<char*>(data), len)};
  OPENSSL_cleanse(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

PKeyPtr parseECKey(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // SEC1 first
  if (EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()))) {
    return PKeyPtr(k, PKeyFree{});
  }
  ERR_clear_error();
  p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (k == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  PKeyPtr key(k, PKeyFree{});
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return nullptr;
  return key;
}

Result<std::string> sec1PEM(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // "EC PRIVATE KEY": the traditional (SEC1) form.
  if (PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(sslError("SEC1"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  std::string s(p, static_cast<size_t>(n));
  OPENSSL_cleanse(p, static_cast<size_t>(n));
  return s;
}

system_clock::time_point notAfterOf(X509* x) {
  struct tm t {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x), &t) != 1) return system_clock::time_point{};
  return system_clock::from_time_t(timegm(&t));
}

}  // namespace

CA::~CA() { OPENSSL_cleanse(keyPEM_.data(), keyPEM_.size()); }

Result<std::unique_ptr<CA>> parseCA(std::string_view certPEM, std::string_view keyPEM) {
  auto cb = firstBlock(certPEM);
  if (!cb || cb->first != "CERTIFICATE") return Fail("proxy: CA 证书 PEM 无效");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cb->second.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cb->second.size()));
  if (x == nullptr) {
    ERR_clear_error();
    return Fail("proxy: CA 证书无法解析");
  }
  X509Ptr cert(x, X509Free{});
  if ((X509_get_extension_flags(x) & EXFLAG_CA) == 0) return Fail("proxy: 存储的证书不是 CA");
  auto kb = firstBlock(keyPEM);
  if (!kb) return Fail("proxy: CA 私钥 PEM 无效");
  PKeyPtr key = parseECKey(kb->second);
  OPENSSL_cleanse(kb->second.data(), kb->second.size());
  if (!key) return Fail("proxy: CA 私钥无法解析");
  if (EVP_PKEY_eq(key.get(), X509_get0_pubkey(x)) != 1) {
    ERR_clear_error();
    return Fail("proxy: CA 私钥与证书不匹配");
  }
  auto ca = std::make_unique<CA>();
  ca->cert_ = std::move(cert);
  ca->key_ = std::move(key);
  ca->certPEM_ = std::string(certPEM);
  ca->keyPEM_ = std::string(keyPEM);
  return ca;
}

Result<std::unique_ptr<CA>> newCA(const Clock& now) {
  auto key = newKey();
  if (!key) return Fail(Errorf("proxy: 生成 CA 私钥失败: %w", key.error()));
  system_clock::time_point t = now.Now();
  X509Ptr cert(X509_new(), X509Free{});
  X509* x = cert.get();
  X509_NAME* name = X509_get_subject_name(x);
  bool ok = X509_set_version(x, 2) == 1 && setSerial(x) && setTimes(x, t - hours(1), t + hours(87600)) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Varnox MITM CA"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Varnox"), -1,
                                       -1, 0) == 1 &&
            X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key->get()) == 1;
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    ok = addExt(x, &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         addExt(x, &ctx, NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign") &&
         addExt(x, &ctx, NID_subject_key_identifier, "hash");
  }
  if (!ok || X509_sign(x, key->get(), EVP_sha256()) <= 0) {
    return Fail(Errorf("proxy: 签发 CA 失败: %w", sslError("x509")));
  }
  std::string pem = pemOf(x);
  auto parsed = firstBlock(pem);
  if (!parsed || parsed->first != "CERTIFICATE") {
    return Fail(Errorf("proxy: 解析 CA 失败: %w", Error("x509: PEM")));
  }
  auto kp = sec1PEM(key->get());
  if (!kp) return Fail(Errorf("proxy: 序列化 CA 私钥失败: %w", kp.error()));
  auto ca = std::make_unique<CA>();
  ca->cert_ = std::move(cert);
  ca->key_ = std::move(*key);
  ca->certPEM_ = std::move(pem);
  ca->keyPEM_ = std::move(*kp);
  ca->now_ = &now;
  return ca;
}

Result<std::unique_ptr<CA>> LoadOrCreateCA(const Clock& now) {
  bool store = true;
  auto got = keychain::Get(kCAService, kCAAccount);
  if (got && !got->empty()) {
    auto j = ParseJson(got->view(), "proxy: ");
    if (j && j->is_object()) {
      auto field = [&](const char* k) -> std::optional<std::string> {
        auto it = j->find(k);
        if (it == j->end() || it->is_null()) return std::string();
        if (!it->is_string()) return std::nullopt;
        return it->get<std::string>();
      };
      auto c = field("cert_pem"), k = field("key_pem");
      if (c && k) {
        auto ca = parseCA(*c, *k);
        if (k) OPENSSL_cleanse(k->data(), k->size());
        if (ca) {
          (*ca)->now_ = &now;
          return ca;
        }
      }
    }
  } else if (!got && !Is(got.error(), keychain::ErrNotFound)) {
    // The item may be there and good (a locked or briefly unreachable keychain): keep it,
    // and serve this process from an authority of its own.
    store = false;
  }
  auto ca = newCA(now);
  if (!ca) return ca;
  if (store) {
    Json rec = Json::object();
    rec["cert_pem"] = (*ca)->certPEM_;
    rec["key_pem"] = (*ca)->keyPEM_;
    std::string text = WriteJson(rec, {.indent = false, .html_escape = true});
    (void)keychain::Set(kCAService, kCAAccount, text);
    OPENSSL_cleanse(text.data(), text.size());
    rec["key_pem"] = "";
  }
  return ca;
}

Result<LeafPtr> CA::issue(std::string_view host, PKeyPtr key) {
  if (!key) {
    auto k = newKey();
    if (!k) return Fail(Errorf("proxy: 生成叶子私钥失败: %w", k.error()));
    key = std::move(*k);
  }
  system_clock::time_point t = now_->Now();
  X509Ptr cert(X509_new(), X509Free{});
  X509* x = cert.get();
  X509_NAME* name = X509_get_subject_name(x);
  bool ok = X509_set_version(x, 2) == 1 && setSerial(x) && setTimes(x, t - hours(1), t + hours(24)) &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                       reinterpret_cast<const unsigned char*>(host.data()),
                                       static_cast<int>(host.size()), -1, 0) == 1 &&
            X509_set_issuer_name(x, X509_get_subject_name(cert_.get())) == 1 && X509_set_pubkey(x, key.get()) == 1;
  if (ok) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_.get(), x, nullptr, nullptr, 0);
    ok = addExt(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExt(x, &ctx, NID_ext_key_usage, "serverAuth") && addSAN(x, host) &&
         addExt(x, &ctx, NID_subject_key_identifier, "hash") &&
         addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok || X509_sign(x, key_.get(), EVP_sha256()) <= 0) {
    return Fail(Errorf("proxy: 签发叶子证书失败: %w", sslError("x509")));
  }
  std::string der = derOf(x);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* back = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (back == nullptr) return Fail(Errorf("proxy: 解析叶子证书失败: %w", sslError("x509")));
  auto leaf = std::make_shared<LeafCert>();
  leaf->cert = X509Ptr(back, X509Free{});
  leaf->chain = {der, derOf(cert_.get())};
  leaf->key = std::move(key);
  leaf->ca = cert_;
  leaf->notAfter = notAfterOf(back);
  return LeafPtr(leaf);
}

Result<LeafPtr> CA::Leaf(std::string_view host) {
  std::lock_guard lock(leafMu_);
  auto it = leaves_.find(host);
  PKeyPtr reuse;
  if (it != leaves_.end()) {
    // Within an hour of its end (or past it) the leaf is issued again with the same key.
    if (now_->Now() < it->second->notAfter - hours(1)) return it->second;
    reuse = it->second->key;
  }
  auto leaf = issue(host, std::move(reuse));
  if (!leaf) return leaf;
  leaves_.insert_or_assign(std::string(host), *leaf);
  return leaf;
}

Result<std::string> CA::LeafSPKI(std::string_view host) {
  auto leaf = Leaf(host);
  if (!leaf) return Fail(leaf.error());
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey((*leaf)->cert.get()), &out);
  if (n <= 0) return Fail(sslError("proxy: SPKI"));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return Base64Encode(crypto::SHA256(der));
}

Status CA::WriteTrustBundle(const std::string& path, const std::string& base) const {
  std::string content;
  if (!base.empty()) {
    if (auto b = fsutil::ReadFile(base)) content = std::move(*b);
  }
  content += certPEM_;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t w = ::write(fd, content.data() + off, content.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Sprintf("write %s: %s", path, std::strerror(e)));
    }
    off += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Fail(Sprintf("close %s: %s", path, std::strerror(errno)));
  return Ok();
}

}  // namespace varnox::proxy
