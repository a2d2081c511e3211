// An in-memory WsConn for the framing tests and the fuzz target: reads from a fixed input,
// records every write as its own piece, counts the bytes read.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "proxy/ws.h"

namespace varnox::proxy::testing {

class MemConn : public WsConn {
 public:
  explicit MemConn(std::string in = "") : in_(std::move(in)) {}
  Status ReadFull(char* p, size_t n) override {
    if (in_.size() - pos_ < n) {
      pos_ = in_.size();
      return Fail("unexpected EOF");
    }
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return Ok();
  }
  Status Write(std::string_view d) override {
    writes.emplace_back(d);
    return Ok();
  }
  void SetDeadline(std::chrono::steady_clock::time_point) override {}
  size_t consumed() const { return pos_; }
  std::vector<std::string> writes;

 private:
  std::string in_;
  size_t pos_ = 0;
};

}  // namespace varnox::proxy::testing
