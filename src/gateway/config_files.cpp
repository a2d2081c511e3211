#include "gateway/config_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "vxault/vxault.h"
#include "vxve1/vxve1.h"

namespace varnox::gateway {

std::string gatewayDir() { return vxault::Root() + "/gateway"; }

std::string gatewayFile(std::string_view name) { return gatewayDir() + "/" + std::string(name); }

Result<ConfigLock> ConfigLock::Take() {
  if (auto st = fsutil::MkdirAll(gatewayDir(), 0700); !st) return Fail(st.error());
  auto lock = FileLock::Take(gatewayFile("config.lock"), {.follow_links = false});
  if (!lock) return Fail(lock.error());
  return ConfigLock(std::move(*lock));
}

Result<SealedRead> readSealedFile(const std::string& path, int* errno_out, bool* open_failed) {
  if (errno_out) *errno_out = 0;
  if (open_failed) *open_failed = false;
  auto raw = fsutil::ReadFile(path, errno_out);
  if (!raw) return Fail(raw.error());
  SealedRead out;
  if (vxve1::IsSealed(*raw)) {
    auto plain = vxve1::Open(*raw);
    if (!plain) {
      if (open_failed) *open_failed = true;
      return Fail(plain.error());
    }
    out.text = std::move(*plain);
    out.sealed = true;
  } else {
    out.text = std::move(*raw);
  }
  return out;
}

Status writeSealedFile(const std::string& path, std::string_view text, std::string_view sealError) {
  if (auto st = fsutil::MkdirAll(gatewayDir(), 0700); !st) return st;
  auto sealed = vxve1::Seal(text);
  if (!sealed) return Fail(Errorf(sealError, sealed.error()));
  return atomicfile::WriteFile(path, *sealed, 0600);
}

bool FileSnapshot::Stale() {
  std::vector<std::string> names = paths_();
  std::vector<Stamp> now;
  for (const auto& n : names) now.push_back(stampOf(n));
  auto wall = std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  bool settled = valid_ && now == last_ && names == names_;
  for (const auto& st : now)
    if (st.exists && std::chrono::system_clock::time_point(std::chrono::seconds(st.mtime_s)) +
                             std::chrono::nanoseconds(st.mtime_ns) >
                         loaded_ - std::chrono::seconds(2))
      settled = false;
  if (settled) return false;
  last_ = std::move(now);
  names_ = std::move(names);
  loaded_ = wall;
  valid_ = true;
  return true;
}

FileSnapshot::Stamp FileSnapshot::stampOf(const std::string& path) {
  struct stat st {};
  Stamp s;
  if (::stat(path.c_str(), &st) != 0) return s;
  s = {true,
       st.st_dev,
       st.st_ino,
       st.st_size,
       st.st_mtim.tv_sec,
       st.st_mtim.tv_nsec,
       st.st_ctim.tv_sec,
       st.st_ctim.tv_nsec};
  return s;
}

}  // namespace varnox::gateway
