// Test helpers of the work-session tests: an initialised home with one locked project, the
// workspace's files, the project's manifest and the vault audit's events.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "vault/session/quarantine_container.h"
#include "vault/session/session.h"
#include "vault/store/ingest.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/store_test_util.h"

namespace varnox::vault::testing {

class SessionHome : public StoreHome {
 protected:
  void SetUp() override {
    StoreHome::SetUp();
    Init();
  }
  void LockTree(const std::map<std::string, std::string>& files, const std::string& project = "p") {
    PutTree(files);
    auto m = Lock(paths_, src_, project);
    ASSERT_TRUE(m) << m.error().message();
  }
  std::string WS(const std::string& rel = "", const std::string& project = "p") {
    return rel.empty() ? paths_.PlainDir(project) : paths_.PlainDir(project) + "/" + rel;
  }
  void PutWS(const std::string& rel, const std::string& data, mode_t mode = 0600) {
    std::filesystem::create_directories(std::filesystem::path(WS(rel)).parent_path());
    WriteTestFile(WS(rel), data, mode);
  }
  // Moves the session's expiry into the past (or the future with a positive shift).
  void ShiftExpiry(std::chrono::seconds shift, const std::string& project = "p") {
    auto s = loadSession(paths_, project);
    ASSERT_TRUE(s);
    s->ExpiresAt = Now() + shift;
    ASSERT_TRUE(saveSession(paths_, *s));
  }
  void Expire(const std::string& project = "p") { ShiftExpiry(-std::chrono::seconds(1), project); }
  // Backdates every entry of the workspace so the quiet window does not hold settle back.
  void Quiet(const std::string& project = "p") {
    for (auto& e : std::filesystem::recursive_directory_iterator(WS("", project)))
      std::filesystem::last_write_time(e.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  }
  Manifest Man(const std::string& project = "p") {
    auto m = loadManifest(paths_, project, DEK(project));
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : Manifest{};
  }
  const FileEntry* Entry(const Manifest& m, const std::string& path) {
    for (const auto& e : m.Files)
      if (e.Path == path) return &e;
    return nullptr;
  }
  std::vector<Json> Events(const std::string& event) { return AuditEvents(root_, event); }
  // The content of every container in a quarantine batch, by recorded path.
  std::map<std::string, std::string> Batch(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& c : Dirs(dir)) {
      QHeader h;
      auto data = OpenQuarantineFile(c, h);
      EXPECT_TRUE(data) << c;
      if (data) out[h.OrigPath] = *data;
    }
    return out;
  }
  // The entries of dir whose full path begins with prefix, sorted.
  std::vector<std::string> Dirs(const std::string& dir, const std::string& prefix = "") {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().string().starts_with(prefix)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace varnox::vault::testing
