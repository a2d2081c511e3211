#include "gateway/config_files.h"

#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace varnox::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> watchedPaths;
std::vector<std::string> pathsOf() { return watchedPaths; }

void writeOld(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc) << text;
  fs::last_write_time(p, fs::file_time_type::clock::now() - 10s);
}

// After a load, the next looks find the files unchanged (the second one no longer stats
// them when they are watched).
void settled(FileSnapshot& snap) {
  EXPECT_FALSE(snap.Stale());
  EXPECT_FALSE(snap.Stale());
}

// Every change that the stamps show is seen at the next look, also once the files are
// watched instead of looked at: an edit of the same size with its old mtime put back, a
// missing file made, the file's folder or a folder above it replaced, a file behind a
// symbolic link edited.
TEST(FileSnapshot, EveryChangeIsSeenAtTheNextLook) {
  char tmpl[] = "/tmp/varnox-snapshot-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path root = tmpl, dir = root / "a" / "gateway";
  fs::create_directories(dir);
  watchedPaths = {(dir / "one.json").string(), (dir / "missing.json").string()};
  writeOld(dir / "one.json", "{\"a\":1}");
  FileSnapshot snap(pathsOf);
  EXPECT_TRUE(snap.Stale());
  settled(snap);

  auto mtime = fs::last_write_time(dir / "one.json");
  std::this_thread::sleep_for(20ms);  // past the file system's clock tick: the ctime moves
  std::ofstream(dir / "one.json", std::ios::in | std::ios::out) << "{\"a\":2}";
  fs::last_write_time(dir / "one.json", mtime);
  EXPECT_TRUE(snap.Stale()) << "in-place edit";
  settled(snap);

  writeOld(dir / "missing.json", "{}");
  EXPECT_TRUE(snap.Stale()) << "a missing file made";
  settled(snap);

  fs::rename(dir, root / "a" / "old");
  fs::create_directories(dir);
  for (const char* f : {"one.json", "missing.json"}) {
    fs::copy_file(root / "a" / "old" / f, dir / f);
    fs::last_write_time(dir / f, mtime);
  }
  EXPECT_TRUE(snap.Stale()) << "folder replaced";
  settled(snap);

  fs::rename(root / "a", root / "b");
  fs::create_directories(dir);
  EXPECT_TRUE(snap.Stale()) << "a folder above replaced";
  writeOld(dir / "one.json", "{\"a\":3}");
  EXPECT_TRUE(snap.Stale());
  settled(snap);

  writeOld(root / "target.json", "{\"t\":1}");
  fs::remove(dir / "one.json");
  fs::create_symlink(root / "target.json", dir / "one.json");
  EXPECT_TRUE(snap.Stale()) << "file replaced by a link";
  settled(snap);
  std::ofstream(root / "target.json", std::ios::in | std::ios::out) << "{\"t\":2}";
  EXPECT_TRUE(snap.Stale()) << "edit behind a link";

  std::error_code ec;
  fs::remove_all(root, ec);
}

// A notice counts for every thread that looks after it came, also while another thread is
// reading it out of the queue: looks from several threads at once, after each edit.
TEST(FileSnapshot, EveryThreadCountsANoticeThatCameBeforeItLooked) {
  char tmpl[] = "/tmp/varnox-snapshot-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  watchedPaths = {(dir / "one.json").string()};
  writeOld(dir / "one.json", "{}");
  FileSnapshot snap(pathsOf);
  snap.Stale();
  constexpr int kThreads = 6, kRounds = 300;
  std::barrier sync(kThreads + 1);
  std::atomic<int> missed{0};
  std::vector<std::thread> lookers;
  for (int t = 0; t < kThreads; ++t)
    lookers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        uint64_t before = ConfigNotices();
        sync.arrive_and_wait();  // the edit is made
        sync.arrive_and_wait();
        if (ConfigNotices() <= before) ++missed;
        sync.arrive_and_wait();
      }
    });
  for (int r = 0; r < kRounds; ++r) {
    sync.arrive_and_wait();
    std::ofstream(dir / "one.json", std::ios::trunc) << "{\"r\":" << r << "}";
    sync.arrive_and_wait();
    sync.arrive_and_wait();
    snap.Stale();  // watches the file again for the next round
  }
  for (auto& t : lookers) t.join();
  EXPECT_EQ(missed, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A file system mounted over the files' folder changes what the paths name without any
// file notice: the next look stats them again. The test runs itself again in a mount
// namespace of its own (unshare -m), so the snapshot lives in that namespace from the start.
TEST(FileSnapshot, MountOverTheFolderIsSeen) {
  if (!std::getenv("VARNOX_SNAPSHOT_MOUNT_TEST")) {
    std::vector<std::string> env = {"VARNOX_SNAPSHOT_MOUNT_TEST=1"};
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto r = platform::Run(
        {.argv = {"/usr/bin/unshare", "-m", "--propagation", "private", fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=FileSnapshot.MountOverTheFolderIsSeen"},
         .env = env});
    ASSERT_TRUE(r);
    if (r->exit_code != 0 && r->out.find("[  PASSED  ]") == std::string::npos &&
        r->err.find("unshare failed") != std::string::npos)
      GTEST_SKIP() << "no mount namespace here: " << r->err;
    EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
    return;
  }
  char tmpl[] = "/tmp/varnox-snapshot-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path dir = fs::path(tmpl) / "gateway";
  fs::create_directories(dir);
  watchedPaths = {(dir / "one.json").string()};
  writeOld(dir / "one.json", "{}");
  FileSnapshot snap(pathsOf);
  EXPECT_TRUE(snap.Stale());
  settled(snap);
  ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_TRUE(snap.Stale()) << "mounted over";
  settled(snap);
  umount(dir.c_str());
  EXPECT_TRUE(snap.Stale()) << "unmounted";
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

}  // namespace
}  // namespace varnox::gateway
