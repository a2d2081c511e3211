// wsReadMessage over arbitrary bytes: every message read stays within the limits, and the
// reader never reads past its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "proxy/testing/mem_conn.h"
#include "proxy/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  varnox::proxy::testing::MemConn c(std::string(reinterpret_cast<const char*>(data), size));
  for (int i = 0; i < 64; i++) {
    auto m = varnox::proxy::wsReadMessage(c);
    if (!m) break;
    if (m->payload.size() > varnox::proxy::kWsMaxLen) abort();
    if (m->opcode < 0 || m->opcode > 15) abort();
  }
  if (c.consumed() > size) abort();
  return 0;
}
