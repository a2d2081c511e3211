// Fuzzes the sealed file reader on arbitrary input and checks seal/open round trips for
// arbitrary plaintexts, names and bindings.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sealed_file.h"

using namespace varnox::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string dek(32, 'D');
  if (data[0] & 1) {
    (void)OpenFile(dek, in, "a");
    (void)OpenFileBound(dek, in, "a", "p");
    (void)OpenFileAnyCandidates(dek, in, {"old", "new"}, "p");
    return 0;
  }
  // Round trip: the name and binding are cut from the front of the input.
  size_t name_len = std::min<size_t>(data[1] & 0x0f, in.size());
  size_t bind_len = std::min<size_t>(data[1] >> 4, in.size() - name_len);
  std::string_view name = in.substr(0, name_len), binding = in.substr(name_len, bind_len);
  std::string_view plain = in.substr(name_len + bind_len);
  auto s = (data[0] & 2) ? SealFileBound(dek, plain, name, binding) : SealFile(dek, plain, name);
  if (!s || s->size() != 72 + plain.size() / 16 * 16) std::abort();
  auto o = (data[0] & 2) ? OpenFileBound(dek, *s, name, binding) : OpenFile(dek, *s, name);
  if (!o || *o != plain) std::abort();
  auto any = OpenFileAny(dek, *s, name, binding);
  if (!any || *any != plain) std::abort();
  return 0;
}
