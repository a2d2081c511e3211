// The hexadecimal digit helper of the gateway's parsers (percent escapes, JSON, quoted-printable).
#pragma once

namespace varnox::gateway::internal {

// The value of one hexadecimal digit (either case), or -1.
inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace varnox::gateway::internal
