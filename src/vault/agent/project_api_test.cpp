#include "vault/agent/project_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "vault/session/session_home_test_util.h"
#include "vault/session/work_start.h"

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
  // At least 1000 writes and one that got through (under load the swapper can win many in a
  // row), so the race was really run.
  int ok = 0;
  for (int i = 0; (i < 1000 || ok == 0) && i < 200000; ++i)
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
  struct stat st {};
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

// Writes racing a settle: each write answered "ok" landed before settle took the project lock,
// so settle stored it (or sealed it into quarantine); each later one finds the session gone
// (409) and leaves nothing in the workspace.
class ProjectAPIRace : public testing::SessionHome {};

TEST_F(ProjectAPIRace, EveryFileAnsweredOkEndsInTheStoreOrInQuarantine) {
  LockTree({{"a.txt", "alpha\n"}});
  ASSERT_TRUE(WorkStart(paths_, "p", 3600, false, {}));
  const std::string tok = "0123456789abcdef0123456789abcdef";
  auto mux = newOnDemandMux(paths_, tok);
  auto call = [&](std::string_view method, const std::string& target, std::string body = "") {
    httpd::Headers h;
    h.Set("Authorization", "Bearer " + tok);
    auto req = httpd::MakeRequest(method, target, "127.0.0.1", h, std::move(body));
    EXPECT_TRUE(req);
    httpd::Recorder rec;
    if (req) mux(*req, rec);
    return rec;
  };
  auto content = [](int i) { return "written " + std::to_string(i) + "\n"; };

  std::mutex mu;
  std::map<int, int> status;  // file number -> answer
  std::atomic<int> oks{0};
  std::atomic<bool> settled{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // Each writer goes on for a while after settle answered.
      for (int n = 0, after = 0; after < 20; ++n) {
        int i = t * 100000 + n;
        auto rec = call("POST", "/file?p=p&path=w/f" + std::to_string(i) + ".txt", content(i));
        std::lock_guard lk(mu);
        status[i] = rec.status;
        if (rec.status == 200) ++oks;
        if (settled) ++after;
      }
    });
  while (oks < 40) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto res = call("POST", "/settle?p=p&force=1");
  settled = true;
  for (auto& w : writers) w.join();
  ASSERT_EQ(res.status, 200) << res.body;

  std::map<std::string, std::string> quarantined;
  std::error_code ec;
  for (const auto& batch : Dirs(paths_.Root + "/quarantine"))
    for (auto& [path, data] : Batch(batch)) quarantined[path] = data;
  Manifest m = Man();
  EXPECT_FALSE(std::filesystem::exists(WS(), ec) && !std::filesystem::is_empty(WS(), ec));
  ASSERT_TRUE(WorkStart(paths_, "p", 3600, false, {}));  // GET /file reads the store in a session
  int stored = 0, late = 0;
  for (const auto& [i, code] : status) {
    const std::string rel = "w/f" + std::to_string(i) + ".txt";
    if (code == 409) {
      ++late;
      EXPECT_FALSE(Entry(m, rel)) << rel;
      EXPECT_FALSE(quarantined.contains(rel)) << rel;
      continue;
    }
    ASSERT_EQ(code, 200) << rel;
    if (Entry(m, rel)) {
      ++stored;
      auto got = call("GET", "/file?p=p&path=" + rel);
      EXPECT_EQ(got.status, 200) << rel;
      EXPECT_EQ(got.body, content(i)) << rel;
    } else {
      EXPECT_EQ(quarantined[rel], content(i)) << rel << " answered ok but is neither stored nor quarantined";
    }
  }
  EXPECT_GE(stored + static_cast<int>(quarantined.size()), 40);
  EXPECT_GE(late, 80);
}

}  // namespace
}  // namespace varnox::vault
