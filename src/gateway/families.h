// Protocol families of model calls ("anthropic", "openai", "default"): which paths are model
// calls, which family a path speaks, and the origin-host table by which the intercepting
// proxy's X-Varnox-Origin-Host header names the vendor a call was meant for. The table's
// hosts are also the proxy's default interception set.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "httpd/headers.h"

namespace varnox::gateway {

inline constexpr const char* kOriginHostHeader = "X-Varnox-Origin-Host";

bool isModelPath(std::string_view path);
std::string familyForPath(std::string_view path);
// Trimmed, lower-cased, port, brackets and one trailing "." removed.
std::string normalizeHost(std::string_view value);
// The family of the origin header's host, or "" when there is none or it is not listed.
std::string OriginFamily(const httpd::Headers& headers);
// The origin-host table: host name to family.
const std::map<std::string, std::string>& KnownVendorHosts();

}  // namespace varnox::gateway
