// Test helpers of the gateway's server tests: a gateway built from a Config with a fixed token,
// in-process requests and reading the audit stream back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/env_test_util.h"
#include "base/json.h"
#include "gateway/audit_queue.h"
#include "gateway/gateway_test_util.h"
#include "gateway/server.h"
#include "gateway/testing/fake_vendor.h"
#include "httpd/httpd.h"

namespace varnox::gateway::testing {

inline constexpr const char* kTestToken = "test-machine-token-0123456789abcdef";

class GatewayTest : public GatewayHome {
 protected:
  void TearDown() override {
    DrainAudit();
    GatewayHome::TearDown();
  }

  std::string Root() const { return root_; }
  std::string AuditFile() const { return Root() + "/audit/gateway.jsonl"; }

  std::unique_ptr<Server> Make(Config cfg = {}) {
    if (cfg.Token.empty()) cfg.Token = kTestToken;
    auto s = Server::New(std::move(cfg));
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // One request through the handler, in process.
  static httpd::Recorder Do(const httpd::Handler& h, std::string method, std::string target, std::string host,
                            httpd::Headers headers = {}, std::string body = "") {
    auto r = httpd::MakeRequest(method, target, host, std::move(headers), std::move(body));
    EXPECT_TRUE(r);
    httpd::Recorder rec;
    if (r) h(*r, rec);
    return rec;
  }
  static httpd::Headers Bearer(const std::string& tok = kTestToken) {
    httpd::Headers h;
    h.Set("Authorization", "Bearer " + tok);
    return h;
  }

  // The records of the gateway's audit stream, once everything queued is written.
  std::vector<Json> Audit() const {
    DrainAudit();
    std::vector<Json> out;
    std::ifstream in(AuditFile());
    for (std::string line; std::getline(in, line);)
      if (auto j = ParseJson(line)) out.push_back(std::move(*j));
    return out;
  }
  std::vector<Json> Events(const std::string& event) const {
    std::vector<Json> out;
    for (auto& r : Audit())
      if (r.value("event", "") == event) out.push_back(r);
    return out;
  }
};

// A gateway test whose suite shares one test CA with a leaf for "localhost", the name the fake
// HTTPS vendors answer on.
class VendorPKITest : public GatewayTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/varnox-vendorpki-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    pkidir_ = tmpl;
    pki_ = new TestPKI(pkidir_);
    leaf_ = pki_->MakeLeaf("vendor", {"localhost"});
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(pkidir_, ec);
  }

  static inline std::string pkidir_;
  static inline TestPKI* pki_ = nullptr;
  static inline TestPKI::Leaf leaf_;
};

}  // namespace varnox::gateway::testing
