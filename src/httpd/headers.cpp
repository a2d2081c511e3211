#include "httpd/headers.h"

#include "base/strutil.h"

namespace varnox::httpd {

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Headers::Get(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& f : fields_)
    if (f.name == key) return f.value;
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (f.name == key) out.push_back(f.value);
  return out;
}

bool Headers::Has(std::string_view name) const {
  std::string key = CanonicalHeaderKey(name);
  for (const auto& f : fields_)
    if (f.name == key) return true;
  return false;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Headers::Del(std::string_view name) {
  std::string key = CanonicalHeaderKey(name);
  std::erase_if(fields_, [&](const Field& f) { return f.name == key; });
}

std::vector<std::string> HeaderTokens(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimSpace(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace varnox::httpd
