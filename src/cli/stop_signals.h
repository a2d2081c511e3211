// SIGINT and SIGTERM as `mitm serve` takes them: blocked in the calling thread before any
// serving thread starts (so every thread inherits the block and none dies of them), then
// taken synchronously by the command's own thread.
#pragma once

#include <chrono>

namespace varnox::cli {

// Blocks SIGINT and SIGTERM in the calling thread; threads started later inherit it.
void BlockStopSignals();
// Waits up to timeout for SIGINT or SIGTERM (a negative timeout: for ever); true when one
// was taken.
bool TakeStopSignal(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

}  // namespace varnox::cli
