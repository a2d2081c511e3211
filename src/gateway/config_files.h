// The gateway's folder <root>/gateway and the files the program writes there (upstreams.json,
// providers.json, pricing.json): two-space indented JSON sealed as vxve1 containers, mode
// 0600 in a 0700 folder, plain JSON accepted on reading. Every read-modify-write of them holds
// ConfigLock, so two commands that change them at once never lose each other's change.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/filelock.h"

namespace varnox::gateway {

// <root>/gateway.
std::string gatewayDir();
// <root>/gateway/<name>.
std::string gatewayFile(std::string_view name);

// An exclusive flock on <root>/gateway/config.lock (base's FileLock), held until dropped.
class ConfigLock {
 public:
  ConfigLock() = default;
  // Waits while another process holds it; creates the folder (0700) and file (0600).
  static Result<ConfigLock> Take();

 private:
  explicit ConfigLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

// The file's text, opened when sealed. On failure errno_out receives the errno of a failed
// read (ENOENT: missing; 0 when the read worked) and open_failed whether the container did
// not open (the error is then vxve1's).
struct SealedRead {
  std::string text;
  bool sealed = false;
};
Result<SealedRead> readSealedFile(const std::string& path, int* errno_out = nullptr, bool* open_failed = nullptr);

// Seals text and replaces path through the atomic write with mode 0600, creating the folder
// with 0700. sealError wraps a sealing failure (the caller's message, "%w" for the cause).
Status writeSealedFile(const std::string& path, std::string_view text, std::string_view sealError);

}  // namespace varnox::gateway
