#include "vault/agent/project_api.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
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

// Writes of one project over the wire, on a server with a single loop: a write answers while
// other writes of the project wait for its lock, and every one is answered (the lock must not
// be held while the answer goes out, or the loop waits on itself).
TEST_F(ProjectAPIRace, ConcurrentWritesOnOneLoopAllAnswered) {
  LockTree({{"a.txt", "alpha\n"}});
  ASSERT_TRUE(WorkStart(paths_, "p", 3600, false, {}));
  const std::string tok = "0123456789abcdef0123456789abcdef";
  auto srv = httpd::Server::Listen("127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error().message();
  const int port = (*srv)->Port();
  std::thread serving([&, s = srv->get(), mux = newOnDemandMux(paths_, tok)] {
    cpu_set_t one;  // one usable core: one loop
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    (void)s->Serve(mux);
  });

  // Each client writes its files over one keep-alive connection; a reply must come in 10 s.
  auto client = [&](int t, std::atomic<int>& oks) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return;
    }
    for (int n = 0; n < 40; ++n) {
      std::string body = "client " + std::to_string(t) + " file " + std::to_string(n) + "\n";
      std::string req = "POST /file?p=p&path=c" + std::to_string(t) + "_" + std::to_string(n) +
                        ".txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + tok +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
      std::string got;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (got.find("\r\n\r\nok") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t k = recv(fd, buf, sizeof buf, 0);
        if (k <= 0) break;
        got.append(buf, static_cast<size_t>(k));
      }
      if (!got.starts_with("HTTP/1.1 200 ") || got.find("\r\n\r\nok") == std::string::npos) break;
      ++oks;
    }
    close(fd);
  };
  std::atomic<int> oks{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) clients.emplace_back(client, t, std::ref(oks));
  for (auto& c : clients) c.join();
  EXPECT_EQ(oks, 8 * 40);
  if (oks != 8 * 40) {
    // The loop is stuck for good: leave the server be rather than wait on it.
    serving.detach();
    (void)srv->release();
    return;
  }
  (*srv)->Close();
  serving.join();
  for (int t = 0; t < 8; ++t)
    EXPECT_EQ(slurp(WS("c" + std::to_string(t) + "_39.txt")), "client " + std::to_string(t) + " file 39\n");
}

}  // namespace
}  // namespace varnox::vault
