// `presence enable|disable|status`: the presence flag of the home, which the companion app
// reads; its existence is the whole state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "cli/commands.h"

namespace varnox::cli {
namespace {

// Written in place: created 0600, or truncated keeping its mode.
Status WriteFlag(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  ssize_t n = write(fd, "1", 1);
  int e = errno;
  if (close(fd) != 0 && n == 1) return Fail(fsutil::PathError("close", path, errno));
  if (n != 1) return Fail(fsutil::PathError("write", path, n < 0 ? e : EIO));
  return Ok();
}

}  // namespace

Status cmdPresence(const Words& words) {
  if (words.empty()) return Fail("usage: varnox presence enable|disable|status");
  auto p = paths();
  if (!p) return Fail(p.error());
  std::string flag = filepath::Join({p->Root, "presence.enabled"});
  const std::string& sub = words[0];
  if (sub == "enable") {
    if (auto s = WriteFlag(flag); !s) return s;
    Fprintf(stdout, "presence enabled\n");
    return Ok();
  }
  if (sub == "disable") {
    (void)unlink(flag.c_str());
    Fprintf(stdout, "presence disabled\n");
    return Ok();
  }
  if (sub == "status") {
    struct stat st;
    Fprintf(stdout, "presence_enabled= %v\n", stat(flag.c_str(), &st) == 0);
    return Ok();
  }
  return Fail("presence: 未知子命令");
}

}  // namespace varnox::cli
