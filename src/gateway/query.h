// The query syntax of URLs and URL-encoded forms: pairs split at "&", names and values
// percent-decoded with "+" as a blank; ";" and bad escapes do not parse. Encoding sorts the
// names and escapes every byte but letters, digits and "-_.~" (a blank as "+"). Used by the
// form and query maskers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnox::gateway {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// None when a pair holds ";" or a bad escape.
std::optional<QueryValues> ParseQuery(std::string_view query);
// One query component: "%XX" decoded, "+" a blank; none for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// One query component escaped; bytes listed in keep stay as they are.
std::string QueryEscape(std::string_view s, std::string_view keep = {});
// name=value pairs, names ascending, each escaped, joined by "&".
std::string EncodeQuery(const QueryValues& values);

}  // namespace varnox::gateway
