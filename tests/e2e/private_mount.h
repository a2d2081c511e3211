// A tmpfs mounted over a folder of a throwaway home, in a mount namespace private to the test
// process (so nothing outside the test sees it, and it goes when the process ends). Needs
// root; callers skip, or run on the disk, without it.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace e2e {

class PrivateTmpfs {
 public:
  PrivateTmpfs() = default;
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;
  ~PrivateTmpfs() { Unmount(); }

  // Mounts a tmpfs with options (such as "size=8m") over dir; false when this process may
  // not have a mount namespace of its own.
  bool Mount(const std::string& dir, const std::string& options) {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    dir_ = dir;
    return true;
  }
  void Unmount() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
    dir_.clear();
  }

 private:
  std::string dir_;
};

}  // namespace e2e
