#include "gateway/transport.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/beast/http.hpp>

namespace varnox::gateway {
namespace {

namespace http = boost::beast::http;

// What beast's serializer writes for the message the transport gives it when it does not
// write the head itself.
std::string beastWrites(const UpstreamRequest& req, bool askedGzip) {
  std::ostringstream out;
  out << BeastUpstreamRequest(req, askedGzip);
  return out.str();
}

TEST(UpstreamRequestHead, WritesWhatBeastWrites) {
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/messages", "{\"a\":1}", {{"Content-Type", "application/json"}, {"X-Api-Key", "k"}}},
      {"GET", "/v1/models?limit=2", "", {{"Accept", "*/*"}}},
      {"HEAD", "/", "", {}},
      {"GET", "/with-body", "x", {}},
      {"DELETE", "/v1/x", "", {}},
      {"post", "/lower-case-method", "b", {}},
      {"FROB", "/unknown-method", "", {}},
      {"POST",
       "/fields-set-last",
       "body",
       {{"Host", "client.example"},
        {"Content-Length", "999"},
        {"Anthropic-Version", "2023-06-01"},
        {"host", "again"},
        {"X-Empty", ""},
        {"X-Twice", "1"},
        {"X-Twice", "2"}}},
      {"POST", "/own-encoding", "z", {{"Accept-Encoding", "br"}, {"User-Agent", "u a"}}},
  };
  for (const auto& c : cases) {
    UpstreamRequest req;
    req.method = c.method;
    req.target = c.target;
    req.host_header = "vendor.example:8443";
    req.body = c.body;
    for (const auto& [n, v] : c.fields) req.headers.fields().push_back({n, v});
    bool askedGzip = !req.headers.Has("Accept-Encoding");
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(UpstreamRequestHead(req, askedGzip) + req.body, beastWrites(req, askedGzip));
  }
  // A message that asks for a transfer coding goes the general way.
  UpstreamRequest chunked;
  chunked.method = "POST";
  chunked.target = "/";
  chunked.headers.Add("Transfer-Encoding", "chunked");
  EXPECT_EQ(UpstreamRequestHead(chunked, true), "");
}

}  // namespace
}  // namespace varnox::gateway
