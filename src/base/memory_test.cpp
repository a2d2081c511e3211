#include "base/memory.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace varnox {
namespace {

size_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Run once with the test program's own allocator and once with jemalloc preloaded (ctest's
// base_memory_jemalloc): either way the freed pages below a live block go back at once.
TEST(ReleaseFreedMemory, GivesFreedPagesBack) {
  if (const char* pre = getenv("LD_PRELOAD"); pre && strstr(pre, "jemalloc")) {
    ASSERT_NE(dlsym(RTLD_DEFAULT, "mallctl"), nullptr);
  }
  constexpr size_t kBlock = 256, kCount = (64u << 20) / kBlock;
  std::vector<void*> blocks(kCount);
  for (auto& b : blocks) {
    b = malloc(kBlock);
    memset(b, 1, kBlock);
  }
  void* fence = malloc(kBlock);  // keeps the freed blocks from being the heap's top
  memset(fence, 1, kBlock);
  for (void* b : blocks) free(b);
  blocks = {};
  ReleaseFreedMemory();  // the tcache's and the earlier tests' leftovers out of the way
  size_t before = residentBytes();
  for (size_t i = 0; i < kCount; ++i) blocks.push_back(memset(malloc(kBlock), 2, kBlock));
  for (void* b : blocks) free(b);
  size_t held = residentBytes();
  ReleaseFreedMemory();
  size_t after = residentBytes();
  free(fence);
  EXPECT_GT(held, before + (32u << 20)) << "the freed blocks should still be resident";
  EXPECT_LT(after, held - (32u << 20)) << "held " << held << " after " << after;
}

}  // namespace
}  // namespace varnox
