#include <cstdio>
#include <cstring>
#include <string>

#include "cli/version.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("varnox %s\n", varnox::cli::kVersion);
    return 0;
  }
  std::printf("usage: varnox <command> [arguments]\n");
  return argc >= 2 ? 2 : 0;
}
