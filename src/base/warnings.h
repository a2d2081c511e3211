// Warnings: what a library step met and went on past (an automatic backup that failed,
// plaintext left behind and moved aside). A library adds the line it has to say to the
// Warnings its caller handed it, instead of writing to standard error; the caller shows them
// (the command line prints each on standard error as it is, in order). A caller that hands
// none drops them.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace varnox {

using Warnings = std::vector<std::string>;
// For a caller that shows each warning as it comes (a long run, a server): called once per
// line. An empty one drops them.
using WarningSink = std::function<void(const std::string&)>;

// Adds line to *w when a sink was handed.
inline void Warn(Warnings* w, std::string line) {
  if (w) w->push_back(std::move(line));
}

// Hands every line of w to sink, then clears w.
inline void Pass(Warnings& w, const WarningSink& sink) {
  if (sink)
    for (const auto& line : w) sink(line);
  w.clear();
}

}  // namespace varnox
