// The multipart reader on any body: parts come out or it refuses cleanly; what the masker
// rebuilds reads back into as many parts under the new boundary.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gateway/mask_request.h"
#include "gateway/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  varnox::gateway::MultipartReader reader(body, "xyz");
  size_t parts = 0;
  for (;;) {
    auto p = reader.Next(1 << 20);
    if (!p || !*p) break;
    ++parts;
  }
  (void)varnox::gateway::DecodeQuotedPrintable(body);
  auto rebuilt = varnox::gateway::maskMultipartBody("multipart/mixed; boundary=xyz", body);
  if (!rebuilt) return 0;
  std::string boundary = rebuilt->contentType.substr(rebuilt->contentType.find('=') + 1);
  varnox::gateway::MultipartReader again(rebuilt->body, boundary);
  size_t back = 0;
  for (;;) {
    auto p = again.Next(1 << 20);
    if (!p) std::abort();
    if (!*p) break;
    ++back;
  }
  if (back != parts) std::abort();
  return 0;
}
