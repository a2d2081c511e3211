// A test-only FUSE file system for the hang-proof tests: one folder holding "slow.txt", whose
// reads answer only after a long sleep (or when the kernel interrupts them), like a cloud
// placeholder that never downloads, and "fast.txt", which reads at once.
//   e2e_slowfs <mountpoint> [-f]   (options as for any libfuse program)
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr const char* kContent = "placeholder content\n";
constexpr int kSleepSeconds = 120;

void* Init(struct fuse_conn_info*, struct fuse_config* cfg) {
  cfg->intr = 1;  // an interrupted read gives up, so that a killed reader can exit
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  memset(st, 0, sizeof *st);
  std::string p = path;
  if (p == "/") {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  if (p == "/slow.txt" || p == "/fast.txt") {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(strlen(kContent));
    return 0;
  }
  return -ENOENT;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*, enum fuse_readdir_flags) {
  if (std::string(path) != "/") return -ENOENT;
  fill(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "fast.txt", nullptr, 0, fuse_fill_dir_flags(0));
  fill(buf, "slow.txt", nullptr, 0, fuse_fill_dir_flags(0));
  return 0;
}

int Open(const char* path, struct fuse_file_info* fi) {
  std::string p = path;
  if (p != "/slow.txt" && p != "/fast.txt") return -ENOENT;
  fi->direct_io = 1;  // every read reaches us, none is served from the page cache
  return 0;
}

int Read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info*) {
  if (std::string(path) == "/slow.txt") {
    for (int i = 0; i < kSleepSeconds * 10; ++i) {
      if (fuse_interrupted()) return -EINTR;
      usleep(100000);
    }
  }
  size_t len = strlen(kContent);
  if (off >= static_cast<off_t>(len)) return 0;
  size_t n = std::min(size, len - static_cast<size_t>(off));
  memcpy(buf, kContent + off, n);
  return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
  struct fuse_operations ops = {};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.init = Init;
  // The library wakes a worker whose request was interrupted with SIGUSR1; it only has to
  // cut the sleep short.
  struct sigaction sa = {};
  sa.sa_handler = [](int) {};
  sigaction(SIGUSR1, &sa, nullptr);
  return fuse_main(argc, argv, &ops, nullptr);
}
