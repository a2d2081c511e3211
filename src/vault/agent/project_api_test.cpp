#include "vault/agent/project_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace varnox::vault {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/vx-papi-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A parent swapped for a link to an outside folder, over and over, while writes go on: no
// write ever lands outside.
TEST(WriteWorkspaceFile, ParentSwappedForLinkNeverWritesOutside) {
  TempDir t;
  std::string ws = t.path + "/ws", out = t.path + "/out";
  fs::create_directories(ws + "/d");
  fs::create_directories(out);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::rename((ws + "/d").c_str(), (ws + "/d.real").c_str());
      ::symlink(out.c_str(), (ws + "/d").c_str());
      ::unlink((ws + "/d").c_str());
      ::rename((ws + "/d.real").c_str(), (ws + "/d").c_str());
    }
  });
  int ok = 0;
  for (int i = 0; i < 1000; ++i)
    if (writeWorkspaceFile(ws, "d/f.txt", "x")) ++ok;
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_GT(ok, 0);
}

TEST(Ondemand, PIDFileAndLoopbackOnly) {
  TempDir t;
  Paths p = NewPaths(t.path);
  ASSERT_TRUE(WriteOndemandPID(p, 4242));
  EXPECT_EQ(slurp(t.path + "/gateway/ondemand.pid"), "4242\n");
  EXPECT_EQ(ReadOndemandPID(p), 4242);
  struct stat st{};
  ASSERT_EQ(::stat((t.path + "/gateway/ondemand.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A token file: the server does not go on to the keychain; every-interface listening is
  // refused after binding and the PID file goes.
  std::ofstream(t.path + "/gateway/token") << "  0123456789abcdef0123456789abcdef\n";
  auto s = ServeOnDemand(p, "0.0.0.0:0");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "ondemand: 仅允许 loopback");
  EXPECT_FALSE(fs::exists(t.path + "/gateway/ondemand.pid"));
  EXPECT_EQ(ReadOndemandPID(p), 0);
}

}  // namespace
}  // namespace varnox::vault
