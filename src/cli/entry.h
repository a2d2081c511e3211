// The varnox program's entry: usage text, the clean restart of `agent`, the dispatch table,
// and the one place where a command's error is printed (with its next-step hint).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::cli {

using Words = std::vector<std::string>;
using CommandFn = std::function<Status(const Words&)>;

struct Command {
  std::string word;
  CommandFn run;
};

// The program: start-up, dispatch, error report; returns the exit status.
int Main(int argc, char** argv);
// As Main, with an extra dispatch table consulted before the built-in one (test programs).
int MainWith(int argc, char** argv, const std::vector<Command>& extra);

std::string UsageText();
void printUsage();

// The message printed after "error:": library diagnostics removed, trimmed, one leading
// "error: " dropped.
std::string userError(const Error& err);
// The hint printed after "下一步:", chosen from the raw error text.
std::string nextSteps(const Error& err);

// True when standard error is a character device.
bool stderrIsTerminal();

// The program's own version.
extern const char* const Version;

}  // namespace varnox::cli
