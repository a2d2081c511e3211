// Test helper: runs the openssl command, the independent implementation our formats and
// primitives are checked against.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

namespace varnox::crypto::testing {

inline std::string OpensslPath() { return "/usr/bin/openssl"; }

struct CliResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs openssl with args; stdin_data is fed to it.
inline CliResult Openssl(std::vector<std::string> args, std::string stdin_data = "") {
  args.insert(args.begin(), OpensslPath());
  auto r = platform::Run({.argv = args,
                          .stdin_data = std::move(stdin_data),
                          .timeout = std::chrono::seconds(60),
                          .env = std::nullopt,
                          .cwd = ""});
  if (!r) return {-1, "", r.error().message()};
  return {r->exit_code, r->out, r->err};
}

// "76:B8:BD\n" or "28E632..\n" -> raw bytes.
inline std::string CliHexToBytes(const std::string& text) {
  std::string hex;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace varnox::crypto::testing
