// Linux stand-in of macOS osascript for the one script varnox runs through it: `osascript -e
// 'the clipboard as text'` prints the pasteboard stand-in's text. The pasteboard server is
// out of reach when its store cannot be written (a sandbox that denies the pasteboard's
// service masks the store with a read-only empty directory): then, as for every other
// script, it fails.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/pasteboard_store.h"
#include "platform/standin_control.h"

int main(int argc, char** argv) {
  namespace p = varnox::platform;
  if (argc != 3 || std::strcmp(argv[1], "-e") != 0 || std::string(argv[2]) != "the clipboard as text") {
    std::fprintf(stderr, "osascript: this stand-in runs only: osascript -e 'the clipboard as text'\n");
    return 1;
  }
  std::string dir = p::PasteboardDir();
  p::HangIfAsked(dir);
  struct statvfs vfs;
  bool reachable = p::MakePrivateDir(dir).has_value() && access(dir.c_str(), R_OK | W_OK | X_OK) == 0 &&
                   statvfs(dir.c_str(), &vfs) == 0 && !(vfs.f_flag & ST_RDONLY);
  auto text = reachable ? p::ReadPasteboard(dir) : varnox::Result<std::string>(std::unexpected(varnox::Error("")));
  if (!text) {
    std::fprintf(stderr, "0:23: execution error: 无法连接到剪贴板服务 (-600)\n");
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
