// Reading a double-quoted scalar of the TOML and YAML editors: backslash escapes resolved as
// the standard string-literal reader does. Internal to agentconf.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnox::agentconf {

// s must be a whole double-quoted literal: quotes at both ends, no unescaped quote or line feed
// inside, escapes \a \b \f \n \r \t \v \\ \" \xHH \ooo \uHHHH \UHHHHHHHH. Otherwise none.
std::optional<std::string> unquoteDouble(std::string_view s);

}  // namespace varnox::agentconf
