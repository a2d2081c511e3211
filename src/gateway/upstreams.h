// The gateway's upstream settings <root>/gateway/upstreams.json (per protocol family the
// primary base URL, key and model, the stored provider that set it, and a fallback chain),
// and the allowlist rule that decides which hosts may receive a request with a key at all.
// The request road reads the file afresh on every model request (LoadUpstreams, forgiving);
// providers and the provider commands rewrite it (LoadUpstreamsStrict, then SaveUpstreams,
// under the gateway's ConfigLock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::gateway {

inline constexpr std::string_view kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com";

struct UpstreamTarget {
  std::string base_url;
  std::string key;
  std::string model;
  std::string provider;
};

struct Upstreams {
  std::string anthropic{kAnthropicBaseURL};
  std::string openai{kOpenAIBaseURL};
  std::string default_url;  // "default"
  std::string anthropic_key, openai_key, default_key;
  std::string anthropic_model, openai_model, default_model;
  std::map<std::string, std::string> provider;  // family -> provider id
  std::vector<UpstreamTarget> openai_fallbacks, anthropic_fallbacks, default_fallbacks;

  // The members of one family ("openai", "anthropic", "default"); none for another name.
  std::string* URL(std::string_view family);
  std::string* Key(std::string_view family);
  std::string* Model(std::string_view family);
  std::vector<UpstreamTarget>* Fallbacks(std::string_view family);
  const std::string* URL(std::string_view family) const;
  const std::string* Key(std::string_view family) const;
  const std::string* Model(std::string_view family) const;
  const std::vector<UpstreamTarget>* Fallbacks(std::string_view family) const;
};

// The families in the order the editors walk them.
inline constexpr std::string_view kFamilies[] = {"openai", "anthropic", "default"};
bool isFamily(std::string_view family);

std::string upstreamsPath();

// Never fails: a missing, unreadable, unopenable file or one with a syntax error gives the
// defaults; a member of the wrong type keeps its default while the others are taken; an
// empty anthropic or openai URL is set back to its default.
Upstreams LoadUpstreams();
// For the writers: a missing file gives the defaults, but one that cannot be read, opened
// or decoded (a member of the wrong type included) is an error, so it is never replaced by
// defaults.
Result<Upstreams> LoadUpstreamsStrict();
// Two-space indented JSON in the members' order, sealed, mode 0600 in a 0700 folder.
Status SaveUpstreams(const Upstreams& u);
// The JSON text SaveUpstreams seals.
std::string EncodeUpstreams(const Upstreams& u);

// An https URL whose host (no port, lower case, not an IP address in any form) is a known
// vendor's API host, a subdomain of one, or listed in allowed-hosts.txt.
// notices: as FileSnapshot::Stale takes them.
bool upstreamHostOK(std::string_view url, std::optional<uint64_t> notices = std::nullopt);
// allowed-hosts.txt admits the lower-cased host.
bool extraAllowedHost(std::string_view host, std::optional<uint64_t> notices = std::nullopt);
// The built-in allowlist entries.
const std::vector<std::string_view>& BuiltinAllowedHosts();

}  // namespace varnox::gateway
