// Test program: the real entry plus an `agent` command that records what the restarted
// process received (its environment as started, and the passphrase it now holds).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cli/entry.h"

int main(int argc, char** argv) {
  varnox::cli::Command agent{"agent", [](const varnox::cli::Words& w) -> varnox::Status {
                               if (w.empty()) return varnox::Fail("probe: no output path");
                               std::ifstream env("/proc/self/environ", std::ios::binary);
                               std::stringstream ss;
                               ss << env.rdbuf();
                               std::ofstream out(w[0], std::ios::binary);
                               out << "environ:" << ss.str() << "\n";
                               const char* p = std::getenv("VARNOX_PASSPHRASE");
                               out << "passphrase:" << (p ? p : "<unset>") << "\n";
                               const char* fd = std::getenv("VARNOX_PASSPHRASE_FD");
                               out << "fd-var-now:" << (fd ? fd : "<unset>") << "\n";
                               return {};
                             }};
  return varnox::cli::MainWith(argc, argv, {agent});
}
