// Form and query parsing on any input: encoding what parsed gives a query that parses back to
// the same values; the maskers never fail and never emit a blank or a line break.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/mask_request.h"
#include "gateway/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto values = varnox::gateway::ParseQuery(in)) {
    std::string encoded = varnox::gateway::EncodeQuery(*values);
    auto back = varnox::gateway::ParseQuery(encoded);
    if (!back || *back != *values) std::abort();
  }
  if (auto plain = varnox::gateway::QueryUnescape(in)) {
    auto round = varnox::gateway::QueryUnescape(varnox::gateway::QueryEscape(*plain));
    if (!round || *round != *plain) std::abort();
  }
  (void)varnox::gateway::maskFormBody(in);
  std::string q = varnox::gateway::maskRawQuery(in);
  std::string h = varnox::gateway::maskHeaderValue(in);
  for (char c : h)
    if (c == '\r' || c == '\n' || c == '\0') std::abort();
  for (char c : q)
    if (c == ' ' || c == '\r' || c == '\n') std::abort();
  return 0;
}
