// Linux stand-in of macOS xattr: prints, sets and removes one extended attribute. The macOS
// name <name> is the Linux attribute user.<name>, read and written with the real system
// calls (links followed), so getfattr/setfattr see the same attributes. See XATTR.md.
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/settings.h"
#include "platform/standin_control.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: xattr -p <name> <path>\n"
               "       xattr -w <name> <value> <path>\n"
               "       xattr -d <name> <path>\n");
  return 2;
}

int fail(const std::string& path, const std::string& name, int err) {
  if (err == ENOENT || err == ENOTDIR)
    std::fprintf(stderr, "xattr: No such file: %s\n", path.c_str());
  else if (err == ENODATA)
    std::fprintf(stderr, "xattr: %s: No such xattr: %s\n", path.c_str(), name.c_str());
  else
    std::fprintf(stderr, "xattr: %s: %s\n", path.c_str(), std::strerror(err));
  return 1;
}

int print(const std::string& name, const std::string& path) {
  std::string key = "user." + name;
  for (;;) {
    ssize_t n = getxattr(path.c_str(), key.c_str(), nullptr, 0);
    if (n < 0) return fail(path, name, errno);
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    ssize_t got = getxattr(path.c_str(), key.c_str(), buf.data(), buf.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew in between
    if (got < 0) return fail(path, name, errno);
    std::fwrite(buf.data(), 1, static_cast<size_t>(got), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnox;
  platform::HangIfAsked(platform::StandinStoreDir(settings::kStandinXattrDir.name.data(), "xattr"));
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "-p") return print(a[1], a[2]);
  if (a.size() == 4 && a[0] == "-w") {
    std::string key = "user." + a[1];
    if (setxattr(a[3].c_str(), key.c_str(), a[2].data(), a[2].size(), 0) != 0) return fail(a[3], a[1], errno);
    return 0;
  }
  if (a.size() == 3 && a[0] == "-d") {
    std::string key = "user." + a[1];
    if (removexattr(a[2].c_str(), key.c_str()) != 0) return fail(a[2], a[1], errno);
    return 0;
  }
  return usage();
}
