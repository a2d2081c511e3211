// One-time grant codes: the companion app approves a work start or a release by issuing a
// code (`varnox grant`), and the command that needs the approval consumes it with --code.
// Codes are stored only as salted SM3 hashes in Control/grants.json, live 60 seconds, are
// rate-limited per project (Control/grant-ratelimit.json) and are accepted exactly once, also
// when several processes present one code at the same time. Callers: the grant command
// (Issue), work start, unlock, agent, the project API's session start, export and release
// (AllowNoCode, Consume).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace varnox::grant {

inline constexpr std::string_view kPurposeWorkStart = "work-start";
inline constexpr std::string_view kPurposeRelease = "release";

inline constexpr size_t kCodeLength = 10;
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr size_t kSaltSize = 16;
inline constexpr auto kCodeLife = std::chrono::seconds(60);
inline constexpr int kMaxIssuesPerWindow = 10;
inline constexpr auto kRateWindow = std::chrono::seconds(60);
inline constexpr auto kRateKeep = std::chrono::seconds(120);

inline constexpr std::string_view kStoreFile = "grants.json";
inline constexpr std::string_view kRateFile = "grant-ratelimit.json";
// Held (exclusive flock) from the read of either file to the rename of its new version.
inline constexpr std::string_view kLockFile = "grants.lock";

// One issued code. The code itself is never stored.
struct Record {
  std::string Project;
  std::string Purpose;
  std::string SaltHex;  // 16 random bytes, lowercase hex
  std::string HashHex;  // SM3(salt || code), lowercase hex
  TimePoint CreatedAt{};
  TimePoint ExpiresAt{};
  bool Used = false;
  std::string Issuer;  // "app" or "test-issued"
};

struct Issued {
  std::string code;
  Record record;
};

// HOME and the home root both lie under /tmp or /var/folders, judged at their resolved
// locations, so a temporary path that links to a real home does not count.
bool InTestSandbox();
// VARNOX_ALLOW_NO_CODE is exactly "1", VARNOX_TEST_ISSUER is not empty and InTestSandbox.
bool AllowNoCode();
// A test issuer inside the test sandbox, else the signed app as parent process.
bool IsAppIssuer();

// "grant: 授权码无效、已用或已过期": Consume found no unused, unexpired code that matches.
extern const Error ErrCodeInvalid;
// Issues a code for project and purpose ("work-start" or "release"); dir is the control
// directory. clock gives the issue time, the expiry and the rate window.
Result<Issued> Issue(const std::string& dir, const std::string& project, const std::string& purpose,
                     const Clock& clock = SystemClock());
// Accepts an unused, unexpired code of this project and purpose once; compared exactly.
Status Consume(const std::string& dir, const std::string& project, const std::string& purpose, const std::string& code,
               const Clock& clock = SystemClock());

// Steps of Issue and Consume, exposed for tests. The caller holds the grant lock where the
// step reads and rewrites a file.
struct store {
  std::vector<Record> grants;
};
struct rateWindow {
  std::map<std::string, std::vector<TimePoint>> projects;
};
Status rateLimit(const std::string& dir, const std::string& project, const Clock& clock);
rateWindow loadRateWindow(const std::string& dir);
Status saveRateWindow(const std::string& dir, const rateWindow& w);
Result<std::string> randomCode();
std::string hashCode(std::string_view salt, std::string_view code);
Result<store> load(const std::string& dir);
Status save(const std::string& dir, const store& s);

}  // namespace varnox::grant
