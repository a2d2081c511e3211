#pragma once
namespace varnox::cli {
inline constexpr const char* kVersion = "0.1.0";
}
