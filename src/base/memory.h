// The allocator's freed memory given back to the system.
#pragma once

namespace varnox {

// Releases the memory the process has freed but the allocator still holds: jemalloc's
// purge of every arena when jemalloc is the process's allocator (linked or preloaded), else
// glibc's malloc_trim. Costs a pass over the allocator's free pages; call it when idle.
void ReleaseFreedMemory();

}  // namespace varnox
