#include "proxy/ca.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <filesystem>
#include <fstream>

#include "base/fsutil.h"
#include "base/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/loopback.h"
#include "crypto/openssl_cli_test_util.h"
#include "keychain/keychain.h"
#include "keychain/keychain_test_env.h"
#include "platform/process.h"

namespace varnox::proxy {
namespace {

using crypto::testing::Openssl;
using keychain::testing::KeychainSandbox;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

std::string leafPEM(const LeafPtr& leaf) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, leaf->cert.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, n);
  BIO_free(b);
  return s;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string stored() {
  auto got = keychain::Get(kCAService, kCAAccount);
  return got ? std::string(got->view()) : std::string("<none>");
}

TEST(CA, ProfilesCheckedByOpenssl) {
  KeychainSandbox box("/tmp");
  auto ca = newCA();
  ASSERT_TRUE(ca) << ca.error().message();
  std::string dir = box.dir();
  writeFile(dir + "/ca.pem", (*ca)->certPEM());
  EXPECT_THAT((*ca)->keyPEM(), HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
  auto text = Openssl({"x509", "-in", dir + "/ca.pem", "-noout", "-text", "-nameopt", "oneline"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Subject: CN = Varnox MITM CA, O = Varnox"));
  EXPECT_THAT(text.out, HasSubstr("CA:TRUE, pathlen:0"));
  EXPECT_THAT(text.out, HasSubstr("Digital Signature, Certificate Sign, CRL Sign"));
  EXPECT_THAT(text.out, HasSubstr("Subject Key Identifier"));
  EXPECT_THAT(text.out, HasSubstr("ecdsa-with-SHA256"));
  EXPECT_THAT(text.out, HasSubstr("prime256v1"));

  for (std::string host : {"API.OpenAI.com", "127.0.0.1", "::1"}) {
    auto leaf = (*ca)->Leaf(host);
    ASSERT_TRUE(leaf) << leaf.error().message();
    writeFile(dir + "/leaf.pem", leafPEM(*leaf));
    auto lt = Openssl({"x509", "-in", dir + "/leaf.pem", "-noout", "-text", "-nameopt", "oneline"});
    ASSERT_EQ(lt.exit_code, 0);
    EXPECT_THAT(lt.out, HasSubstr("Subject: CN = " + host + "\n"));
    EXPECT_THAT(lt.out, HasSubstr("Issuer: CN = Varnox MITM CA, O = Varnox"));
    EXPECT_THAT(lt.out, HasSubstr("Digital Signature, Key Encipherment"));
    EXPECT_THAT(lt.out, HasSubstr("TLS Web Server Authentication"));
    EXPECT_THAT(lt.out, HasSubstr("Authority Key Identifier"));
    EXPECT_THAT(lt.out, Not(HasSubstr("CA:TRUE")));
    if (host == "API.OpenAI.com") {
      EXPECT_THAT(lt.out, HasSubstr("DNS:API.OpenAI.com"));
    } else {
      EXPECT_THAT(lt.out, HasSubstr(host == "::1" ? "IP Address:0:0:0:0:0:0:0:1" : "IP Address:127.0.0.1"));
      EXPECT_THAT(lt.out, Not(HasSubstr("DNS:")));
    }
    // The strict verifier takes the leaf with the authority as the only anchor.
    auto v =
        Openssl({"verify", "-x509_strict", "-purpose", "sslserver", "-CAfile", dir + "/ca.pem", dir + "/leaf.pem"});
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_EQ((*leaf)->chain.size(), 2u);
  }
}

// Python's strict verifier (which wants the key identifiers) accepts a handshake served with
// a leaf and its chain, trusting only the authority.
TEST(CA, PythonStrictVerifierAcceptsTheLeaf) {
  KeychainSandbox box("/tmp");
  auto ca = newCA();
  ASSERT_TRUE(ca);
  auto leaf = (*ca)->Leaf("api.openai.com");
  ASSERT_TRUE(leaf);
  std::string dir = box.dir();
  ASSERT_TRUE((*ca)->WriteTrustBundle(dir + "/bundle.pem", ""));

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate(ctx, (*leaf)->cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx, (*leaf)->key.get()), 1);
  ASSERT_EQ(SSL_CTX_add1_chain_cert(ctx, (*leaf)->ca.get()), 1);
  auto listener = testutil::ListenOnLoopback(1);
  ASSERT_GE(listener.fd, 0);
  int ln = listener.fd;
  int port = listener.port;
  std::thread server([&] {
    int c = accept(ln, nullptr, nullptr);
    if (c < 0) return;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "hi", 2);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(c);
  });
  std::string script =
      "import socket, ssl, sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "ctx.verify_flags |= ssl.VERIFY_X509_STRICT\n"
      "s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[2]))), "
      "server_hostname='api.openai.com')\n"
      "print(s.getpeercert()['subject'], s.recv(2))\n";
  auto r = platform::Run({.argv = {"/usr/bin/python3", "-c", script, dir + "/bundle.pem", std::to_string(port)},
                          .timeout = std::chrono::seconds(20)});
  server.join();
  close(ln);
  SSL_CTX_free(ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_THAT(r->out, HasSubstr("'commonName', 'api.openai.com'"));
  EXPECT_THAT(r->out, HasSubstr("b'hi'"));
}

TEST(CA, TimesFollowTheClockAndLeafIsReissuedNearItsEnd) {
  KeychainSandbox box("/tmp");
  auto t0 = system_clock::from_time_t(1800000000);
  testutil::FakeClock now(t0);
  auto ca = newCA(now);
  ASSERT_TRUE(ca);
  auto span = [&](X509* x) {
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
    return static_cast<long>(days) * 86400 + secs;
  };
  EXPECT_EQ(span((*ca)->cert()), (87600L + 1) * 3600);
  ASSERT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore((*ca)->cert()), 1800000000 - 3600), 0);

  auto a = (*ca)->Leaf("api.openai.com");
  ASSERT_TRUE(a);
  EXPECT_EQ(span((*a)->cert.get()), 25L * 3600);
  auto pin = (*ca)->LeafSPKI("api.openai.com");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->size(), 44u);

  now.Set(t0 + hours(22));  // still well inside: the same leaf
  auto b = (*ca)->Leaf("api.openai.com");
  EXPECT_EQ(a->get(), b->get());

  now.Set(t0 + hours(23) + minutes(30));  // within the last hour: issued again, same key
  auto c = (*ca)->Leaf("api.openai.com");
  ASSERT_TRUE(c);
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter((*c)->cert.get()), system_clock::to_time_t(now.Now() + hours(24))),
            0);
  EXPECT_EQ(*(*ca)->LeafSPKI("api.openai.com"), *pin);

  now.Set(t0 + hours(100));  // long past: again, and still the same pin
  EXPECT_EQ(*(*ca)->LeafSPKI("api.openai.com"), *pin);

  // Names differing in case are two leaves with two pins.
  auto upper = (*ca)->LeafSPKI("API.OPENAI.COM");
  ASSERT_TRUE(upper);
  EXPECT_NE(*upper, *pin);
}

TEST(CA, StoredOnceAndKeptOverRestart) {
  KeychainSandbox box("/tmp");
  auto first = LoadOrCreateCA();
  ASSERT_TRUE(first);
  std::string item = stored();
  auto j = ParseJson(item);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["cert_pem"], (*first)->certPEM());
  EXPECT_EQ((*j)["key_pem"], (*first)->keyPEM());
  auto second = LoadOrCreateCA();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->certPEM(), (*first)->certPEM());
  EXPECT_EQ(stored(), item);
}

TEST(CA, UnusableItemsAreReplacedAndECDSAPKCS8Accepted) {
  KeychainSandbox box("/tmp");
  std::string dir = box.dir();
  auto good = newCA();
  ASSERT_TRUE(good);
  // A certificate that is no authority, with its own matching key.
  ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                     "/CN=leafy", "-addext", "basicConstraints=CA:FALSE", "-keyout", dir + "/nc.key", "-out",
                     dir + "/nc.pem", "-days", "1"})
                .exit_code,
            0);
  ASSERT_EQ(
      Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", dir + "/rsa.key"}).exit_code,
      0);
  writeFile(dir + "/ec.key", good.value()->keyPEM());
  auto p8 = Openssl({"pkcs8", "-topk8", "-nocrypt", "-in", dir + "/ec.key"});
  ASSERT_EQ(p8.exit_code, 0);
  ASSERT_THAT(p8.out, HasSubstr("BEGIN PRIVATE KEY"));
  auto other = newCA();
  ASSERT_TRUE(other);

  struct Case {
    std::string name, item;
    bool kept;
  };
  auto rec = [](const std::string& c, const std::string& k) {
    Json j = Json::object();
    j["cert_pem"] = c;
    j["key_pem"] = k;
    return JsonCompact(j);
  };
  std::vector<Case> cases = {
      {"bad json", "{not json", false},
      {"empty", "", false},
      {"not a CA", rec(*fsutil::ReadFile(dir + "/nc.pem"), *fsutil::ReadFile(dir + "/nc.key")), false},
      {"mismatched key", rec((*good)->certPEM(), (*other)->keyPEM()), false},
      {"RSA PKCS #8", rec((*good)->certPEM(), *fsutil::ReadFile(dir + "/rsa.key")), false},
      {"ECDSA PKCS #8", rec((*good)->certPEM(), p8.out), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keychain::Set(kCAService, kCAAccount, c.item));
    auto ca = LoadOrCreateCA();
    ASSERT_TRUE(ca);
    if (c.kept) {
      EXPECT_EQ((*ca)->certPEM(), (*good)->certPEM());
      EXPECT_EQ((*ca)->keyPEM(), p8.out);
      EXPECT_EQ(stored(), c.item);
      EXPECT_TRUE((*ca)->Leaf("x.example"));
    } else {
      EXPECT_NE((*ca)->certPEM(), (*good)->certPEM());
      auto j = ParseJson(stored());
      ASSERT_TRUE(j);
      EXPECT_EQ((*j)["cert_pem"], (*ca)->certPEM());
    }
  }
}

TEST(CA, LockedKeychainLeavesTheItemUntouched) {
  KeychainSandbox box("/var/tmp");
  auto first = LoadOrCreateCA();
  ASSERT_TRUE(first);
  std::string item = stored();
  ASSERT_NE(item, "<none>");
  ASSERT_TRUE(box.store().SetLocked(true));
  auto during = LoadOrCreateCA();
  ASSERT_TRUE(during);
  EXPECT_NE((*during)->certPEM(), (*first)->certPEM());  // this process only
  ASSERT_TRUE(box.store().SetLocked(false));
  EXPECT_EQ(stored(), item);
  auto after = LoadOrCreateCA();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)->certPEM(), (*first)->certPEM());
}

TEST(CA, TrustBundle) {
  KeychainSandbox box("/tmp");
  auto ca = newCA();
  ASSERT_TRUE(ca);
  std::string dir = box.dir();
  writeFile(dir + "/base.pem", "BASE WITHOUT NEWLINE");
  writeFile(dir + "/out.pem", std::string(10000, 'x'));  // truncated and rewritten
  ASSERT_TRUE((*ca)->WriteTrustBundle(dir + "/out.pem", dir + "/base.pem"));
  EXPECT_EQ(*fsutil::ReadFile(dir + "/out.pem"), "BASE WITHOUT NEWLINE" + (*ca)->certPEM());
  ASSERT_TRUE((*ca)->WriteTrustBundle(dir + "/new.pem", dir + "/missing.pem"));
  EXPECT_EQ(*fsutil::ReadFile(dir + "/new.pem"), (*ca)->certPEM());
  struct stat st {};
  ASSERT_EQ(stat((dir + "/new.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE((*ca)->WriteTrustBundle(dir + "/no/such/dir/b.pem", ""));
}

}  // namespace
}  // namespace varnox::proxy
