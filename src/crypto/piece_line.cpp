#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "base/workpool.h"
#include "crypto/crypto.h"
#include "crypto/piece_line_internal.h"

namespace varnox::crypto::internal {
namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

void ZeroSlots(std::vector<Piece>& ring) {
  for (auto& p : ring) {
    Zero(p.in);
    Zero(p.out);
  }
}

// The shared state of a threaded line. A slot holds piece index; done counts the stages
// that have finished it (-1: the source is filling it). A slot is free again once every
// stage is done with it. Each stage waits on its own condition (the source on the first),
// so a piece moving on wakes only the stage that takes it next.
class Line {
 public:
  Line(size_t slots, size_t stages)
      : ring_(slots), index_(slots, kNone), done_(slots, static_cast<int>(stages)), ready_(stages + 1) {}
  ~Line() { ZeroSlots(ring_); }

  Piece& slot(uint64_t k) { return ring_[k % ring_.size()]; }

  // Waits until piece k may enter stage s (s = -1: the source may fill its slot); false
  // when the stream ends before k or fails at or before k.
  bool Wait(uint64_t k, int s) {
    const int stages = static_cast<int>(ready_.size()) - 1;
    std::unique_lock lock(mu_);
    size_t at = k % ring_.size();
    ready_[s + 1].wait(lock, [&] {
      if (k >= end_ || k >= limit_) return true;
      if (s < 0) return done_[at] == stages;
      return index_[at] == k && done_[at] == s;
    });
    if (k >= end_ || k >= limit_) return false;
    if (s < 0) {
      index_[at] = k;
      done_[at] = -1;
    }
    return true;
  }

  // Piece k has passed stage s (-1: the source); last marks the end of the stream.
  void Done(uint64_t k, int s, bool last) {
    {
      std::lock_guard lock(mu_);
      done_[k % ring_.size()] = s + 1;
      if (last) end_ = k + 1;
    }
    if (last) return WakeAll();
    // The next stage takes the piece; after the last one the source may reuse its slot.
    size_t next = static_cast<size_t>(s + 2);
    ready_[next == ready_.size() ? 0 : next].notify_all();
  }

  // No piece from k on comes from the source.
  void End(uint64_t k) {
    {
      std::lock_guard lock(mu_);
      end_ = std::min(end_, k);
    }
    WakeAll();
  }

  // Stage s failed on piece k; the failure kept is the first in one-thread order.
  void Fail(uint64_t k, int s, Error err, std::exception_ptr thrown = nullptr) {
    {
      std::lock_guard lock(mu_);
      if (!failed_ || k < failedAt_ || (k == failedAt_ && s < failedStage_)) {
        failed_ = std::move(err);
        thrown_ = thrown;
        failedAt_ = k;
        failedStage_ = s;
      }
      limit_ = std::min(limit_, k);
    }
    WakeAll();
  }

  Status Result() {
    std::lock_guard lock(mu_);
    if (thrown_) std::rethrow_exception(thrown_);
    if (failed_) return varnox::Fail(*failed_);
    return Ok();
  }

 private:
  void WakeAll() {
    for (auto& c : ready_) c.notify_all();
  }

  std::mutex mu_;
  std::vector<Piece> ring_;
  std::vector<uint64_t> index_;
  std::vector<int> done_;
  std::vector<std::condition_variable> ready_;  // [0] the source, [s + 1] stage s
  uint64_t end_ = kNone;                        // pieces in the stream, once known
  uint64_t limit_ = kNone;                      // the first failed piece
  std::optional<Error> failed_;
  std::exception_ptr thrown_;
  uint64_t failedAt_ = kNone;
  int failedStage_ = 0;
};

// Runs f, turning an exception into a failure of the line at (k, s).
template <class F>
bool Guarded(Line& line, uint64_t k, int s, F&& f) {
  try {
    Status st = f();
    if (st) return true;
    line.Fail(k, s, st.error());
  } catch (...) {
    line.Fail(k, s, Error("crypto: stage threw"), std::current_exception());
  }
  return false;
}

Status RunInline(const Source& source, const std::vector<Stage>& stages) {
  std::vector<Piece> ring(1);
  Status result = Ok();
  try {
    for (uint64_t k = 0; result; ++k) {
      Piece& p = ring[0];
      p.index = k;
      p.last = false;
      p.err.reset();
      result = source(p);
      for (size_t s = 0; s < stages.size() && result; ++s) result = stages[s].run(p);
      if (result && p.last) break;
    }
  } catch (...) {
    ZeroSlots(ring);
    throw;
  }
  ZeroSlots(ring);
  return result;
}

}  // namespace

Status RunLine(size_t slots, const Source& source, const std::vector<Stage>& stages, bool threaded) {
  if (!threaded || stages.empty()) return RunInline(source, stages);
  const int n = static_cast<int>(stages.size());
  size_t widest = 1;
  for (const auto& st : stages) widest = std::max(widest, static_cast<size_t>(std::max(1, st.width)));
  Line line(std::max(slots, widest + 1), stages.size());
  std::vector<std::thread> threads;
  for (int s = 0; s < n; ++s) {
    const int width = std::max(1, stages[s].width);
    for (int lane = 0; lane < width; ++lane)
      threads.emplace_back([&line, &stages, s, width, lane] {
        for (uint64_t k = static_cast<uint64_t>(lane);; k += static_cast<uint64_t>(width)) {
          if (!line.Wait(k, s)) return;
          Piece& p = line.slot(k);
          if (!Guarded(line, k, s, [&] { return stages[s].run(p); })) return;
          line.Done(k, s, false);
        }
      });
  }
  for (uint64_t k = 0;; ++k) {
    if (!line.Wait(k, -1)) break;
    Piece& p = line.slot(k);
    p.index = k;
    p.last = false;
    p.err.reset();
    if (!Guarded(line, k, -1, [&] { return source(p); })) {
      line.End(k);
      break;
    }
    line.Done(k, -1, p.last);
    if (p.last) break;
  }
  for (auto& t : threads) t.join();
  return line.Result();
}

int DecryptWidth() { return std::clamp(Jobs() / 2, 1, 4); }

}  // namespace varnox::crypto::internal
