// The upstream request the road sends for one candidate, built from the client's request
// (address, path joining, body, header clean-up and masking, the gateway's credentials
// dropped), the vendor credential, and the answer headers passed back to the client.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "gateway/transport.h"
#include "httpd/httpd.h"

namespace varnox::gateway {

inline constexpr const char* kAnthropicVersion = "2023-06-01";

bool isVersionSegment(std::string_view seg);
std::string joinUpstreamPath(std::string_view base, std::string_view request);
void stripHopByHop(httpd::Headers& h);
void injectUpstreamKey(UpstreamRequest& r, std::string_view key);
void filterResponseHeaders(httpd::Headers& client, const httpd::Headers& answer, std::string_view upstreamHost,
                           int status);
bool safeRedirectLocation(std::string_view value, std::string_view upstreamHost);
// The path as sent: every byte outside the path characters percent-encoded.
std::string escapePath(std::string_view path);

}  // namespace varnox::gateway
