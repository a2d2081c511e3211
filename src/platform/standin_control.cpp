#include "platform/standin_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/settings.h"
#include "base/strfmt.h"
#include "platform/account.h"
#include "platform/keychain_store.h"
#include "platform/pasteboard_store.h"

namespace varnox::platform {

static_assert(std::string_view(kKeychainDirEnv) == settings::kStandinKeychainDir.name);
static_assert(std::string_view(kPasteboardDirEnv) == settings::kStandinPasteboardDir.name);

std::string StandinStoreDir(const char* env_var, const char* name) {
  if (const char* v = std::getenv(env_var); v && *v) return v;
  std::string home = AccountHome();
  if (home.empty()) home = ".";
  return home + "/.varnox-standin/" + name;
}

Status MakePrivateDir(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Sprintf("mkdir %s: %s", dir, std::strerror(ENOTDIR)));
  }
  auto parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (auto s = MakePrivateDir(parent); !s) return s;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Sprintf("mkdir %s: %s", dir, std::strerror(errno)));
  return Ok();
}

bool ControlFileExists(const std::string& dir, const char* name) {
  struct stat st;
  return stat((dir + "/" + name).c_str(), &st) == 0;
}

Status SetControlFile(const std::string& dir, const char* name, bool on, const std::string& contents) {
  std::string path = dir + "/" + name;
  if (!on) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Sprintf("remove %s: %s", path, std::strerror(errno)));
    return Ok();
  }
  if (auto s = MakePrivateDir(dir); !s) return s;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Sprintf("open %s: %s", path, std::strerror(errno)));
  bool ok = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(fd);
  if (!ok) return Fail(Sprintf("write %s: short write", path));
  return Ok();
}

void HangIfAsked(const std::string& dir) {
  if (!ControlFileExists(dir, kHangSecondsFile)) return;
  std::ifstream in(dir + "/" + kHangSecondsFile);
  long seconds = 0;
  in >> seconds;
  if (seconds <= 0) seconds = 60;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

}  // namespace varnox::platform
