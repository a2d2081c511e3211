#include "platform/pasteboard_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/strfmt.h"
#include "platform/standin_control.h"

namespace varnox::platform {

std::string PasteboardDir() { return StandinStoreDir(kPasteboardDirEnv, "pasteboard"); }

Status WritePasteboard(const std::string& dir, std::string_view data) {
  if (ControlFileExists(dir, kFailWriteFile)) return Fail("pasteboard: write refused (fail-write is set)");
  if (auto s = MakePrivateDir(dir); !s) return s;
  return atomicfile::WriteFile(dir + "/contents", data, 0600);
}

Result<std::string> ReadPasteboard(const std::string& dir) {
  std::string path = dir + "/contents";
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace varnox::platform
