#include <unistd.h>
#include <cerrno>

#include "audit/internal.h"

namespace varnox::audit {

bool LineReader::Fill() {
  if (eof_ || error_) return false;
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + 65536);
  for (;;) {
    ssize_t n = read(fd_, buf_.data() + old, 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = true;
      buf_.resize(old);
      return false;
    }
    buf_.resize(old + static_cast<size_t>(n));
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

LineReader::Status LineReader::Next(std::string* line) {
  size_t scanned = 0;  // bytes after pos_ known to hold no newline
  for (;;) {
    size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos && nl - pos_ <= kMaxLine) {
      size_t end = nl;
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      line->assign(buf_, pos_, end - pos_);
      pos_ = nl + 1;
      return Status::kLine;
    }
    if (buf_.size() - pos_ > kMaxLine) {
      // Drop the over-long line up to its newline; later lines stay readable.
      for (;;) {
        size_t at = buf_.find('\n', pos_);
        if (at != std::string::npos) {
          pos_ = at + 1;
          return Status::kTooLong;
        }
        pos_ = buf_.size();
        if (!Fill()) return error_ ? Status::kError : Status::kTooLong;
      }
    }
    scanned = buf_.size() - pos_;
    if (!Fill()) {
      if (error_) return Status::kError;
      if (pos_ == buf_.size()) return Status::kEnd;
      size_t end = buf_.size();
      if (buf_[end - 1] == '\r') --end;
      line->assign(buf_, pos_, end - pos_);
      pos_ = buf_.size();
      return Status::kLine;
    }
  }
}

}  // namespace varnox::audit
