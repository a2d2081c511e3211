#include "leakscan/leakscan.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <set>

#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "crypto/crypto.h"
#include "safewalk/safewalk.h"

namespace varnox::leakscan {
namespace {

// The SM3 of empty content: an empty file is no copy of anything.
constexpr std::string_view kEmptySM3 = "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b";

struct cand {
  std::string root;
  std::string dir;
  int cap = 0;
};

std::string RealPath(const std::string& p) { return fsutil::RealPath(p).value_or(filepath::Abs(p).value_or(p)); }

bool Under(const std::string& dir, const std::string& path) {
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && (dir == "/" || path[dir.size()] == '/'));
}

class Scanner {
 public:
  Scanner(const std::vector<Target>& targets, int deepen, int maxDepth, int maxCandidates, bool nameOnly,
          const std::vector<std::string>& offLimits)
      : deepen_(deepen), maxDepth_(maxDepth), maxCandidates_(maxCandidates), nameOnly_(nameOnly) {
    for (const auto& d : offLimits) prune_.Add(d);
    for (const auto& t : targets) {
      if (t.Sum.empty() || t.Sum == kEmptySM3) continue;
      bySum_.try_emplace(t.Sum, &t);
      if (!t.Name.empty()) names_.insert(t.Name);
    }
  }
  bool empty() const { return bySum_.empty(); }

  void Pass(const std::string& root, const std::string& dir, int dirDepth, int depth) {
    (void)safewalk::Walk(
        dir, depth,
        [&](const std::string& path, const safewalk::Entry&) -> Status {
          File(root, path, dirDepth + absDepth(dir, path));
          return Ok();
        },
        &prune_);
  }

  void Deepen() {
    while (!queue_.empty()) {
      cand c = std::move(queue_.front());
      queue_.pop_front();
      int d = absDepth(c.root, c.dir);
      if (d >= c.cap) continue;
      ++result_.DeepWalks;
      Pass(c.root, c.dir, d, c.cap - d);
    }
  }

  ScanResult Finish() {
    for (auto& [_, h] : hits_) result_.Hits.push_back(std::move(h));
    std::sort(result_.Hits.begin(), result_.Hits.end(), [](const Hit& a, const Hit& b) { return a.Path < b.Path; });
    result_.FilesVisited = static_cast<int>(seen_.size());
    result_.Queued = static_cast<int>(queued_.size());
    return std::move(result_);
  }

 private:
  void File(const std::string& root, const std::string& path, int depth) {
    std::string clean = filepath::Clean(path);
    if (!seen_.insert(clean).second) return;
    bool named = names_.contains(filepath::Base(path));
    if (nameOnly_ && !named) return;
    if (named) Queue(root, filepath::Dir(path), depth + deepen_);
    auto sum = HashFile(path);
    if (!sum) return;
    auto it = bySum_.find(*sum);
    if (it == bySum_.end()) return;
    hits_[clean] = Hit{.Path = path, .Project = it->second->Project, .Match = it->second->RelPath, .Depth = depth};
    Queue(root, filepath::Dir(path), depth + deepen_);
  }

  void Queue(const std::string& root, const std::string& dir, int cap) {
    cap = std::min(cap, maxDepth_);
    if (absDepth(root, dir) >= cap) return;
    std::string key = filepath::Clean(dir);
    auto it = queued_.find(key);
    if (it != queued_.end() && it->second >= cap) return;
    if (it == queued_.end() && static_cast<int>(queued_.size()) >= maxCandidates_) {
      result_.Truncated = true;
      return;
    }
    queued_[key] = cap;
    queue_.push_back(cand{root, dir, cap});
  }

  int deepen_, maxDepth_, maxCandidates_;
  bool nameOnly_;
  safewalk::Prune prune_;
  std::map<std::string, const Target*> bySum_;
  std::set<std::string> names_;
  std::set<std::string> seen_;
  std::map<std::string, int> queued_;
  std::deque<cand> queue_;
  std::map<std::string, Hit> hits_;
  ScanResult result_;
};

}  // namespace

Result<std::string> HashFile(const std::string& path) {
  return safewalk::RunBounded(path, safewalk::kDefaultReadTimeout,
                              [path](const std::atomic<bool>& cancelled) -> Result<std::string> {
                                int64_t size = 0;
                                auto fd = safewalk::OpenRegular(path, &size);
                                if (!fd) return Fail(fd.error());
                                if (size == 0 || size > kMaxHashBytes) {
                                  ::close(*fd);
                                  return Fail(safewalk::ErrTooLarge);
                                }
                                crypto::SM3Stream h;
                                int64_t total = 0;
                                char buf[128 * 1024];
                                for (;;) {
                                  if (cancelled) {
                                    ::close(*fd);
                                    return Fail(safewalk::ErrReadTimeout);
                                  }
                                  ssize_t n = ::read(*fd, buf, sizeof buf);
                                  if (n < 0) {
                                    if (errno == EINTR) continue;
                                    int err = errno;
                                    ::close(*fd);
                                    return Fail(fsutil::PathError("read", path, err));
                                  }
                                  if (n == 0) break;
                                  total += n;
                                  if (total > kMaxHashBytes) {
                                    ::close(*fd);
                                    return Fail(safewalk::ErrTooLarge);
                                  }
                                  h.Update(std::string_view(buf, static_cast<size_t>(n)));
                                }
                                ::close(*fd);
                                if (total == 0) return Fail(safewalk::ErrTooLarge);
                                return HexEncode(h.Finish());
                              });
}

int absDepth(const std::string& root, const std::string& path) {
  auto rel = filepath::Rel(root, path);
  if (!rel || *rel == "." || rel->starts_with("../") || *rel == "..") return 0;
  return static_cast<int>(std::count(rel->begin(), rel->end(), '/')) + 1;
}

ScanResult Scan(const std::vector<Target>& targets, const std::vector<std::string>& roots, int shallow, int deepen,
                int maxDepth, int maxCandidates, bool nameOnly, const std::vector<std::string>& offLimits) {
  if (shallow < 1) shallow = kShallow;
  if (deepen < 1) deepen = kDeepen;
  if (maxDepth < 1) maxDepth = kMaxDepth;
  if (maxCandidates < 1) maxCandidates = kMaxCandidates;
  Scanner s(targets, deepen, maxDepth, maxCandidates, nameOnly, offLimits);
  if (s.empty()) return {};
  std::vector<std::string> realOff;
  for (const auto& d : offLimits) realOff.push_back(RealPath(d));
  for (const auto& root : roots) {
    std::string real = RealPath(root);
    if (std::any_of(realOff.begin(), realOff.end(), [&](const std::string& d) { return Under(d, real); })) continue;
    s.Pass(root, root, 0, shallow);
  }
  s.Deepen();
  return s.Finish();
}

}  // namespace varnox::leakscan
