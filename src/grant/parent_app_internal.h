// The parts of parent_app.h that only this package and its test hooks reach.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace varnox::grant {

// What the signed-app check keeps in this process: bundle locations that replace the
// built-in ones (empty: the built-in ones; nothing in the program sets them) and the
// verdict per bundle.
struct AppCheckState {
  std::mutex mu;
  std::vector<std::string> prefixes;
  std::map<std::string, bool> verdicts;
};
AppCheckState& appCheckState();

}  // namespace varnox::grant
