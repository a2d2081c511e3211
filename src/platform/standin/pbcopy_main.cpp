// Linux stand-in of macOS pbcopy: standard input replaces the pasteboard stand-in's contents
// (platform/pasteboard_store.h); empty input empties it.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/pasteboard_store.h"
#include "platform/standin_control.h"

int main() {
  std::string dir = varnox::platform::PasteboardDir();
  varnox::platform::HangIfAsked(dir);
  std::string data(std::istreambuf_iterator<char>(std::cin), {});
  if (auto s = varnox::platform::WritePasteboard(dir, data); !s) {
    std::fprintf(stderr, "pbcopy: %s\n", s.error().what());
    return 1;
  }
  return 0;
}
