// The input of the editors' fuzz targets: document, path and value separated by NUL bytes,
// the path's segments by "/" (seeds in fuzz/seeds/<target>/ follow this layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnox::agentconf::fuzzing {

struct Input {
  std::string doc;
  std::vector<std::string> path;
  std::string value;
};

inline Input Split(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Input out;
  size_t a = in.find('\0');
  out.doc = std::string(in.substr(0, a));
  if (a == std::string_view::npos) return out;
  std::string_view rest = in.substr(a + 1);
  size_t b = rest.find('\0');
  std::string_view path = rest.substr(0, b);
  if (b != std::string_view::npos) out.value = std::string(rest.substr(b + 1));
  size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    size_t slash = path.find('/', start);
    out.path.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// out is in with the lines [from, to) replaced by middle.
inline bool SplicedFrom(const std::vector<std::string>& in, const std::vector<std::string>& out, size_t from, size_t to,
                        const std::vector<std::string>& middle) {
  if (from > to || to > in.size()) return false;
  std::vector<std::string> want(in.begin(), in.begin() + long(from));
  want.insert(want.end(), middle.begin(), middle.end());
  want.insert(want.end(), in.begin() + long(to), in.end());
  return want == out;
}

// How out differs from in, as one contiguous run: the lines of in replaced and the lines of out
// that stand in their place, after the longest common prefix and suffix.
struct Change {
  size_t removed = 0;
  size_t added = 0;
};
inline Change ChangedRun(const std::vector<std::string>& in, const std::vector<std::string>& out) {
  size_t p = 0;
  while (p < in.size() && p < out.size() && in[p] == out[p]) ++p;
  size_t s = 0;
  while (s < in.size() - p && s < out.size() - p && in[in.size() - 1 - s] == out[out.size() - 1 - s]) ++s;
  return {in.size() - p - s, out.size() - p - s};
}

}  // namespace varnox::agentconf::fuzzing
