#include "base/error.h"

namespace varnox {

Error::Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}})) {}

Error::Error(std::string message, const Error& cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), {cause}})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(causes)})) {}

bool Is(const Error& err, const Error& target) {
  if (err.same(target)) return true;
  for (const auto& c : err.causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

}  // namespace varnox
