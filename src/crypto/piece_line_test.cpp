#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/piece_line_internal.h"

namespace varnox::crypto::internal {
namespace {

// A line of a source, a stage of width 1, a wide stage and a last stage of width 1, with a
// failure planted at (piece, stage); stage -1 is the source.
struct Outcome {
  std::string result;
  std::vector<uint64_t> last_saw;  // the pieces the last stage ran on, in order
};

Outcome RunWith(bool threaded, uint64_t fail_piece, int fail_stage, uint64_t pieces = 40) {
  Outcome r;
  std::mutex mu;
  auto fails = [&](const Piece& p, int s) { return p.index == fail_piece && s == fail_stage; };
  Source source = [&](Piece& p) -> Status {
    if (fails(p, -1)) return Fail("source failed");
    p.in_len = p.index;
    p.last = p.index + 1 == pieces;
    return Ok();
  };
  auto stage = [&](int s) {
    return [&, s](Piece& p) -> Status {
      if (fails(p, s)) return Fail("stage " + std::to_string(s) + " failed");
      if (s == 2) {
        std::lock_guard lock(mu);
        EXPECT_EQ(p.in_len, p.index);
        r.last_saw.push_back(p.index);
      }
      return Ok();
    };
  };
  auto st = RunLine(4, source, {{.run = stage(0)}, {.run = stage(1), .width = 3}, {.run = stage(2)}}, threaded);
  r.result = st ? "ok" : st.error().message();
  return r;
}

TEST(PieceLine, ThreadedLineMeetsWhatOneThreadMeets) {
  struct Case {
    uint64_t piece;
    int stage;
  };
  for (Case c : {Case{999, 0}, Case{0, -1}, Case{7, -1}, Case{39, -1}, Case{0, 0}, Case{5, 1}, Case{6, 1}, Case{11, 2},
                 Case{39, 2}}) {
    Outcome one = RunWith(false, c.piece, c.stage);
    for (int round = 0; round < 20; ++round) {
      Outcome many = RunWith(true, c.piece, c.stage);
      ASSERT_EQ(many.result, one.result) << c.piece << "/" << c.stage;
      ASSERT_EQ(many.last_saw, one.last_saw) << c.piece << "/" << c.stage;
    }
    std::vector<uint64_t> want;
    for (uint64_t k = 0; k < std::min<uint64_t>(c.piece, 40); ++k) want.push_back(k);
    if (c.piece == 999) {
      EXPECT_EQ(one.result, "ok");
    }
    EXPECT_EQ(one.last_saw, want);
  }
}

TEST(PieceLine, AStageThatThrowsThrowsOnTheCaller) {
  Source source = [](Piece& p) -> Status {
    p.last = p.index == 9;
    return Ok();
  };
  Stage throws{.run = [](Piece& p) -> Status {
    if (p.index == 3) throw std::runtime_error("boom");
    return Ok();
  }};
  for (bool threaded : {false, true})
    EXPECT_THROW((void)RunLine(4, source, {throws, throws}, threaded), std::runtime_error);
}

}  // namespace
}  // namespace varnox::crypto::internal
