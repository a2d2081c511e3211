#include "atomicfile/atomicfile.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_home.h"

namespace varnox::atomicfile {
namespace {

namespace fs = std::filesystem;

class WriteFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path.empty()); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> Leftovers(const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d))
      if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path());
    return out;
  }
  testutil::TempDir tmp_{"atomicfile-test"};
  fs::path dir_ = tmp_.path;
};

TEST_F(WriteFileTest, CreatesMissingDirectoriesAndFile) {
  auto target = dir_ / "a" / "b" / "state.json";
  ASSERT_TRUE(WriteFile(target, "hello", 0600));
  EXPECT_EQ(Read(target), "hello");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_EQ(
      Mode(dir_ / "a"), 0700u & ~[] {
        mode_t m = umask(0);
        umask(m);
        return m;
      }());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_TRUE(Leftovers(dir_ / "a" / "b").empty());
}

TEST_F(WriteFileTest, ModesAndContents) {
  struct Case {
    std::string name;
    std::string data;
    mode_t mode;
  };
  const Case cases[] = {
      {"empty", "", 0600},
      {"binary", std::string("\0\x01\xff", 3), 0600},
      {"public", "sig", 0644},
      {"large", std::string(3 << 20, 'x'), 0600},
  };
  for (const auto& c : cases) {
    auto target = dir_ / c.name;
    ASSERT_TRUE(WriteFile(target, c.data, c.mode)) << c.name;
    EXPECT_EQ(Read(target), c.data) << c.name;
    EXPECT_EQ(Mode(target), c.mode) << c.name;
  }
  EXPECT_TRUE(Leftovers(dir_).empty());
}

TEST_F(WriteFileTest, ReplacesAndTakesNewMode) {
  auto target = dir_ / "f";
  { std::ofstream(target) << "old contents that are longer"; }
  fs::permissions(target, static_cast<fs::perms>(0644));
  ASSERT_TRUE(WriteFile(target, "new", 0600));
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Mode(target), 0600u);
}

TEST_F(WriteFileTest, FailuresLeaveTargetAndNoTemporary) {
  // Renaming a file over a non-empty directory fails at the last step.
  auto target = dir_ / "busy";
  fs::create_directories(target / "child");
  auto r = WriteFile(target, "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_TRUE(Leftovers(dir_).empty());

  // A parent that is a file cannot be created.
  { std::ofstream(dir_ / "plain") << "x"; }
  EXPECT_FALSE(WriteFile(dir_ / "plain" / "f", "data", 0600));
}

TEST_F(WriteFileTest, UnwritableDirectoryFailsWithoutFile) {
  // Root ignores directory modes, so the check runs as an unprivileged user in a child.
  auto ro = dir_ / "ro";
  fs::create_directory(ro);
  fs::permissions(ro, static_cast<fs::perms>(0555));
  fs::permissions(dir_, static_cast<fs::perms>(0755));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto r = WriteFile(ro / "f", "data", 0600);
    if (r) _exit(3);
    if (r.error().message().find("open") == std::string::npos) _exit(4);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(ro / "f"));
  EXPECT_TRUE(Leftovers(ro).empty());
}

TEST_F(WriteFileTest, ConcurrentWritersNeverShowAPart) {
  auto target = dir_ / "shared";
  std::vector<std::thread> writers;
  std::vector<std::string> payloads;
  for (int i = 0; i < 8; ++i) payloads.push_back(std::string(64 << 10, static_cast<char>('a' + i)));
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(WriteFile(target, payloads[i], 0600));
    });
  for (int k = 0; k < 200; ++k) {
    auto got = Read(target);
    if (got.empty()) continue;  // not written yet
    ASSERT_EQ(got.size(), payloads[0].size());
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  }
  for (auto& t : writers) t.join();
  EXPECT_TRUE(Leftovers(dir_).empty());
}

// A batch writes from several threads at once; every file is whole under its name as soon as
// its write returns, and a failing write (here a filler's error) leaves neither the target
// nor a temporary file.
TEST_F(WriteFileTest, BatchWritesFromThreadsAndFailsCleanly) {
  {
    Batch batch;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          auto p = dir_ / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(t * 100 + i));
          EXPECT_TRUE(batch.Write(p, std::string(1000 + i, 'a' + t), 0640));
          EXPECT_EQ(Read(p), std::string(1000 + i, 'a' + t));
        }
      });
    for (auto& th : threads) th.join();
    auto bad = batch.WriteWith(dir_ / "d0" / "bad", 0600, [](Sink& out) -> Status {
      if (auto st = out.Put("part"); !st) return st;
      return Fail("filler gave up");
    });
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "filler gave up");
    batch.Sync();
  }
  EXPECT_FALSE(fs::exists(dir_ / "d0" / "bad"));
  for (int d = 0; d < 3; ++d) EXPECT_TRUE(Leftovers(dir_ / ("d" + std::to_string(d))).empty());
  EXPECT_EQ(Mode(dir_ / "d1" / "f301"), 0640u);
  auto streamed = WriteFileWith(dir_ / "s", 0600, [](Sink& out) -> Status {
    for (int i = 0; i < 3; ++i)
      if (auto st = out.Put("chunk" + std::to_string(i)); !st) return st;
    return Ok();
  });
  ASSERT_TRUE(streamed);
  EXPECT_EQ(Read(dir_ / "s"), "chunk0chunk1chunk2");
}

// A file written before its name is known: placed, it is the file (a taken name replaced);
// dropped, or refused by its filler, it leaves nothing behind.
TEST_F(WriteFileTest, UnplacedFileIsPlacedOrLeavesNothing) {
  auto put = [](std::string data) { return [data](Sink& out) { return out.Put(data); }; };
  {
    auto dropped = WriteUnplaced(dir_ / "u", 0600, put("never named"));
    ASSERT_TRUE(dropped);
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "u"));
  auto refused = WriteUnplaced(dir_ / "u", 0600, [](Sink& out) -> Status {
    (void)out.Put("part");
    return Fail("filler gave up");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "filler gave up");
  EXPECT_TRUE(fs::is_empty(dir_ / "u"));
  {
    Batch batch;
    for (const char* data : {"first", "second"}) {
      auto file = WriteUnplaced(dir_ / "u", 0640, put(data));
      ASSERT_TRUE(file);
      ASSERT_TRUE(batch.Place(*file, dir_ / "u" / "name"));
      EXPECT_EQ(Read(dir_ / "u" / "name"), data);
      EXPECT_FALSE(file->Place(dir_ / "u" / "again"));  // spent
    }
  }
  EXPECT_EQ(Mode(dir_ / "u" / "name"), 0640u);
  EXPECT_TRUE(Leftovers(dir_ / "u").empty());
  EXPECT_FALSE(fs::exists(dir_ / "u" / "again"));
}

}  // namespace
}  // namespace varnox::atomicfile
