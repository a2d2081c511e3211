// Open must refuse any input cleanly, and whatever Seal makes must open to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vxve1/vxve1.h"

namespace {

// A private installation whose key lives in a file: no keychain is ever touched.
void SetUpInstallation() {
  static bool done = [] {
    char tmpl[] = "/tmp/vxve1-fuzz-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (!dir) std::abort();
    // Gone again when the fuzzer exits at the end of its run.
    static std::string made = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    setenv("HOME", dir, 1);
    setenv("VARNOX_ROOT", (std::string(dir) + "/.varnox").c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpInstallation();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto opened = varnox::vxve1::Open(in);
  if (opened && !varnox::vxve1::IsSealed(in)) std::abort();
  (void)varnox::vxve1::OpenOrPlain(in);
  auto sealed = varnox::vxve1::Seal(in);
  if (!sealed) std::abort();
  auto back = varnox::vxve1::Open(*sealed);
  if (!back || *back != in) std::abort();
  return 0;
}
