// Linux stand-in of macOS pbpaste: writes the pasteboard stand-in's contents to standard output.
#include <cstdio>
#include <string>

#include "platform/pasteboard_store.h"
#include "platform/standin_control.h"

int main() {
  std::string dir = varnox::platform::PasteboardDir();
  varnox::platform::HangIfAsked(dir);
  auto data = varnox::platform::ReadPasteboard(dir);
  if (!data) {
    std::fprintf(stderr, "pbpaste: %s\n", data.error().what());
    return 1;
  }
  std::fwrite(data->data(), 1, data->size(), stdout);
  return 0;
}
