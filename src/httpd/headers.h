// HTTP header fields in order, matched by canonical name (first letter and each letter after
// "-" upper case, the rest lower case), as both the servers and the upstream client use them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnox::httpd {

std::string CanonicalHeaderKey(std::string_view name);

class Headers {
 public:
  struct Field {
    std::string name;  // canonical
    std::string value;
  };

  // The first value of name, or "" when there is none.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  std::vector<Field>& fields() { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// The comma-separated items of every value of name, trimmed, empty items left out.
std::vector<std::string> HeaderTokens(const Headers& h, std::string_view name);

}  // namespace varnox::httpd
