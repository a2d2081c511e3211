#include "base/memory.h"

#include <dlfcn.h>

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace varnox {
namespace {

using MallctlFn = int (*)(const char*, void*, size_t*, void*, size_t);

// jemalloc's control entry when jemalloc is in the process (linked or preloaded), else null.
MallctlFn jemallocControl() {
  static const MallctlFn fn = reinterpret_cast<MallctlFn>(dlsym(RTLD_DEFAULT, "mallctl"));
  return fn;
}

}  // namespace

void ReleaseFreedMemory() {
  if (MallctlFn mallctl = jemallocControl()) {
    // 4096 is MALLCTL_ARENAS_ALL: every arena at once.
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace varnox
