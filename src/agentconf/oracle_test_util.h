// Test helper: independent readers the editors' output is checked against: Python's tomllib
// and PyYAML, and nlohmann-json strict or with comments ignored. Each gives the parsed document
// as JSON, so a test compares the parsed original, with the named keys changed, to the output.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace varnox::agentconf::testing {

using Parsed = nlohmann::json;

inline Parsed RunPythonReader(const std::string& program, const std::string& text) {
  auto r = platform::Run({.argv = {"/usr/bin/python3", "-c", program},
                          .stdin_data = text,
                          .timeout = std::chrono::seconds(30),
                          .env = std::nullopt,
                          .cwd = ""});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return Parsed();
  EXPECT_EQ(r->exit_code, 0) << r->err << "\n--- input:\n" << text;
  if (r->exit_code != 0) return Parsed();
  return Parsed::parse(r->out);
}

// tomllib's reading of text (it fails the test when the text is not TOML).
inline Parsed TomlOracle(const std::string& text) {
  return RunPythonReader(
      "import sys, json, tomllib\n"
      "print(json.dumps(tomllib.loads(sys.stdin.buffer.read().decode('utf-8')), default=str))\n",
      text);
}

// yaml.safe_load's reading of text.
inline Parsed YamlOracle(const std::string& text) {
  return RunPythonReader(
      "import sys, json, yaml\n"
      "print(json.dumps(yaml.safe_load(sys.stdin.buffer.read().decode('utf-8')), default=str))\n",
      text);
}

// nlohmann-json strict, or with comments ignored; null and a test failure when it does not parse.
inline Parsed JsonOracle(const std::string& text, bool comments = false) {
  try {
    return Parsed::parse(text, nullptr, true, comments);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n--- input:\n" << text;
    return Parsed();
  }
}

}  // namespace varnox::agentconf::testing
