// A line of stages that the pieces of one long stream pass through in order: reading, then
// hashing, encryption, MAC, writing and so on. On threads, the stages work on different
// pieces at the same time, so a stream takes about as long as its slowest stage instead of
// the sum of all of them; on one thread it is the plain loop. Either way the answer is the
// same: see RunLine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnox::crypto::internal {

// One piece in flight. A slot's buffers are kept from one piece to the next and zeroed when
// the line ends.
struct Piece {
  uint64_t index = 0;  // 0, 1, 2, ... in stream order
  bool last = false;   // set by the source on the final piece
  std::string in, out;
  size_t in_len = 0, out_len = 0;
  size_t skip = 0;  // bytes at the front of in that a stage passes over
  char iv[16] = {};
  std::optional<Error> err;  // a failure a later stage is to report in its place
};

// Fills the next piece (index set); an error ends the stream there.
using Source = std::function<Status(Piece&)>;

struct Stage {
  std::function<Status(Piece&)> run;
  // Above 1, the pieces are spread over that many threads, so the stage must keep no state
  // from one piece to the next and have no effect outside the piece.
  int width = 1;
};

// Runs, for piece 0, 1, 2, ...: the source, then each stage in turn, until the piece marked
// last has passed every stage or something fails. The result is what one thread doing
// exactly that meets first, also when threaded is set and the stages overlap (at most slots
// pieces in flight; the caller holds the threads through ExtraThreads): a stage of width 1
// sees the pieces in order, and once a stage fails on piece k no stage of width 1 after it
// runs on piece k or later, while every stage still runs on every piece before k. Later
// pieces may have been read and passed through the stages before the failing one.
// Exceptions thrown by a stage come out on the calling thread.
Status RunLine(size_t slots, const Source& source, const std::vector<Stage>& stages, bool threaded);

// Threads a wide stage of decryption gets when the line is threaded.
int DecryptWidth();

}  // namespace varnox::crypto::internal
