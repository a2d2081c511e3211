// The media-type parser on any header value: a parsed type is lower case, non-empty and
// holds no blank; parameter names are lower case.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/mediatype.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto mt = varnox::gateway::ParseMediaType(in);
  if (!mt) return 0;
  if (mt->type.empty()) std::abort();
  for (char c : mt->type)
    if (c == ' ' || c == ';' || (c >= 'A' && c <= 'Z')) std::abort();
  for (const auto& [k, v] : mt->params)
    for (char c : k)
      if (c >= 'A' && c <= 'Z') std::abort();
  return 0;
}
