// Lexical path handling in the manner of Go's path/filepath, which the system's path rules
// are written against: Clean, Join, Base, Dir and Rel never touch the file system; Abs only
// reads the working directory. Paths use "/" as the separator.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace varnox::filepath {

// The shortest lexically equivalent path: repeated "/" collapsed, "." elements removed,
// "x/.." pairs removed, ".." at the start of a rooted path dropped; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);

// The last element (trailing slashes ignored); "." for "", "/" for a path of slashes.
std::string Base(std::string_view path);

// Everything but the last element, cleaned; "." when there is no slash.
std::string Dir(std::string_view path);

bool IsAbs(std::string_view path);

// Clean(path) made absolute against the working directory; none when that cannot be read.
std::optional<std::string> Abs(std::string_view path);

// A relative path that joined to base gives target (both cleaned first); none when one is
// rooted and the other is not, or when the answer would need the unknown name behind a "..".
std::optional<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace varnox::filepath
