// Whatever a client sends as a relative path, an accepted one stays strictly inside the
// workspace, and an accepted project name stays one plain entry of its directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/filepath.h"
#include "vault/home/names.h"
#include "vault/session/workspace_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace varnox;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto joined = vault::SafeWorkspacePath("/ws/p", in)) {
    if (!vault::pathUnder("/ws/p", *joined) || *joined == "/ws/p" || !joined->starts_with("/ws/p/")) std::abort();
    if (filepath::Clean(*joined) != *joined) std::abort();
  }
  if (vault::ValidateProjectID(in)) {
    if (in.find('/') != std::string_view::npos || in.find('\0') != std::string_view::npos || in.front() == '.' ||
        filepath::Join({"/v", in}) != "/v/" + std::string(in))
      std::abort();
  }
  return 0;
}
