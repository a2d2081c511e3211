#include "gateway/audit_queue.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audit/audit.h"

namespace varnox::gateway {
namespace {

constexpr size_t kQueueCap = 8192;  // records waiting before a request blocks
constexpr size_t kBatch = 512;      // records that end the wait for more at once
// How long the writer lets a batch gather after its first record: a busy gateway's records
// then go in one append and the writer is woken once for them, not once per record. Each
// batch moves the anchor once (a synced file put in place: most of the writer's work), so
// the anchor moves at most about a hundred times a second however busy the gateway is.
constexpr auto kLinger = std::chrono::milliseconds(10);

class Queue {
 public:
  void Push(std::string path, Json rec) {
    std::unique_lock lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    room_.wait(lk, [&] { return q_.size() < kQueueCap; });
    q_.emplace_back(std::move(path), std::move(rec));
    ++queued_;
    if (idle_ || (lingering_ && q_.size() >= kBatch)) work_.notify_one();
  }

  void Drain() {
    std::unique_lock lk(mu_);
    uint64_t target = queued_;
    ++drains_;
    work_.notify_one();
    done_cv_.wait(lk, [&] { return written_ >= target; });
    --drains_;
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_ = true;
      work_.wait(lk, [&] { return !q_.empty(); });
      idle_ = false;
      lingering_ = true;
      work_.wait_for(lk, kLinger, [&] { return q_.size() >= kBatch || drains_ > 0; });
      lingering_ = false;
      std::deque<std::pair<std::string, Json>> batch;
      batch.swap(q_);
      room_.notify_all();
      lk.unlock();
      // Consecutive records of one stream go in one append.
      size_t n = batch.size();
      while (!batch.empty()) {
        std::string path = batch.front().first;
        std::vector<Json> recs;
        while (!batch.empty() && batch.front().first == path) {
          recs.push_back(std::move(batch.front().second));
          batch.pop_front();
        }
        (void)audit::AppendBatch(path, std::move(recs));  // audit trouble never stops a request
      }
      lk.lock();
      written_ += n;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, room_, done_cv_;
  std::deque<std::pair<std::string, Json>> q_;
  bool started_ = false, idle_ = false, lingering_ = false;
  int drains_ = 0;  // callers waiting in Drain: no lingering then
  uint64_t queued_ = 0, written_ = 0;
};

Queue& queue() {
  static Queue* q = new Queue();  // lives as long as the process: its task never ends
  return *q;
}

}  // namespace

void QueueAudit(const std::string& path, Json record) { queue().Push(path, std::move(record)); }

void DrainAudit() { queue().Drain(); }

}  // namespace varnox::gateway
