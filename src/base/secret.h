// SecretBytes: key material that is zeroed on every way out.
//
// Move-only; the buffer is overwritten with explicit_bzero (which the compiler may not drop)
// when the value is destroyed, cleared or assigned over. Never copy a key into a std::string.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace varnox {

// Overwrites n bytes at p with zeros through a call the compiler may not remove.
void SecureZero(void* p, size_t n);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n) {}
  explicit SecretBytes(std::string_view v) : b_(v.begin(), v.end()) {}
  SecretBytes(const uint8_t* p, size_t n) : b_(p, p + n) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // An explicit copy, for the rare place that must keep two owners.
  SecretBytes clone() const { return SecretBytes(b_.data(), b_.size()); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  void clear() {
    wipe();
    b_.clear();
  }
  // Resizing never leaves a stale copy behind: the old buffer is wiped first.
  void resize(size_t n) {
    std::vector<uint8_t> nb(n);
    std::memcpy(nb.data(), b_.data(), std::min(n, b_.size()));
    wipe();
    b_.swap(nb);
  }
  std::string_view view() const { return std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size()); }
  bool operator==(const SecretBytes& o) const { return b_ == o.b_; }

 private:
  void wipe() {
    if (!b_.empty()) SecureZero(b_.data(), b_.size());
  }
  std::vector<uint8_t> b_;
};

}  // namespace varnox
