#include "cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "cli/restart.h"
#include "vault/keys/passphrase.h"

namespace varnox::cli {

const char* const Version = "0.1.0";

namespace {

void ReportError(const Error& err) {
  Fprintf(stderr, "error: %s\n", userError(err));
  Fprintf(stderr, "下一步: %s\n", nextSteps(err));
}

const CommandFn* Find(const std::vector<Command>& table, std::string_view word) {
  for (const auto& c : table)
    if (c.word == word) return &c.run;
  return nullptr;
}

}  // namespace

int MainWith(int argc, char** argv, const std::vector<Command>& extra) {
  NoteExecutableAtStart(argc > 0 ? argv[0] : nullptr);
  if (argc < 2) {
    printUsage();
    return 0;
  }
  std::string word = argv[1];
  const char* clean = std::getenv("VARNOX_AGENT_CLEAN_ENV");
  bool is_clean = clean && std::strcmp(clean, "1") == 0;
  if (word == "agent" && !is_clean) {
    RestartAgentClean(argv);
  }
  if (word == "agent" && is_clean) {
    const char* fd = std::getenv("VARNOX_PASSPHRASE_FD");
    if (fd && *fd) {
      std::string pass = vault::Passphrase();
      if (!pass.empty()) setenv("VARNOX_PASSPHRASE", pass.c_str(), 1);
    }
  }
  if (word == "-h" || word == "help" || word == "--help") {
    printUsage();
    return 0;
  }
  if (word == "version") {
    std::printf("%s\n", Version);
    return 0;
  }
  Words words(argv + 2, argv + argc);
  const CommandFn* fn = Find(extra, word);
  if (!fn) fn = Find(BuiltinCommands(), word);
  if (!fn) {
    Fprintf(stderr, "unknown command: %s\n\n", word);
    std::fflush(stderr);
    printUsage();
    return 2;
  }
  Status st = (*fn)(words);
  std::fflush(stdout);
  if (!st) {
    ReportError(st.error());
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) { return MainWith(argc, argv, {}); }

}  // namespace varnox::cli
