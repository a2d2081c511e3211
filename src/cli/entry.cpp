#include "cli/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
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
  bool is_clean = settings::IsOn(settings::kAgentCleanEnv);
  if (word == "agent" && !is_clean) {
    RestartAgentClean(argv);
  }
  if (word == "agent" && is_clean) {
    if (settings::IsSet(settings::kPassphraseFD)) {
      std::string pass = vault::Passphrase();
      if (!pass.empty()) settings::Set(settings::kPassphrase, pass);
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
