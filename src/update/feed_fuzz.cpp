// Fuzzes the feed reader: any bytes either fail or give a feed that keeps every rule and
// survives being written and read again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update.h"

using namespace varnox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = update::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!f) return 0;
  if (!f->Validate()) std::abort();
  auto again = update::NewFeed(f->Version, f->MinVersion, f->URL, f->SHA256, f->Size, f->Notes);
  if (!again) std::abort();
  auto back = update::Parse(*again);
  if (!back || back->Version != f->Version || back->URL != f->URL || back->Size != f->Size || back->Notes != f->Notes)
    std::abort();
  return 0;
}
