// The LocalAuthentication stand-in (standin/LOCALAUTH.md): availability and biometry from
// control files, prompts as files, answers waited for without a time-out on a thread of its
// own.
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/strfmt.h"
#include "platform/local_auth.h"
#include "platform/standin_control.h"

namespace varnox::platform {
namespace {

constexpr char kUnavailableFile[] = "unavailable";
constexpr char kBiometryFile[] = "biometry";
constexpr char kAutoAnswerFile[] = "auto-answer";
constexpr auto kAnswerPoll = std::chrono::milliseconds(20);

std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The framework raises on these; a helper that passes one crashes there too.
[[noreturn]] void Refuse(const std::string& why) {
  Fprintf(stderr, "LocalAuthentication stand-in: %s (the framework raises NSInvalidArgumentException)\n", why);
  std::abort();
}

// "<pid>-<12 hex digits>": unique between processes and between one process's prompts.
std::string NewPromptID() {
  uint64_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v))
    v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return Sprintf("%d-%012x", static_cast<int64_t>(getpid()), v & 0xffffffffffffULL);
}

// Removes the prompts (and their answers) of processes that no longer exist.
void RemoveStalePrompts(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/prompts", ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".")) continue;
    auto text = ReadSmall(e.path().string());
    if (!text) continue;
    long pid = std::strtol(text->c_str(), nullptr, 10);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(e.path().c_str());
    ::unlink((dir + "/answers/" + name).c_str());
  }
}

// Written under a hidden name and renamed, so a reader never sees half a prompt.
void WritePrompt(const std::string& dir, const std::string& id, const std::string& reason) {
  std::string tmp = dir + "/prompts/.tmp-" + id, path = dir + "/prompts/" + id;
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << getpid() << "\n" << reason;
  }
  ::chmod(tmp.c_str(), 0600);
  ::rename(tmp.c_str(), path.c_str());
}

class StandinContext : public LocalAuthContext {
 public:
  explicit StandinContext(std::string dir) : dir_(std::move(dir)) {}

  bool CanEvaluatePolicy(int policy) override {
    if (policy != kPolicyDeviceOwnerAuthentication) Refuse(Sprintf("policy %d is not modelled", policy));
    biometry_ = kBiometryNone;
    if (ControlFileExists(dir_, kUnavailableFile)) return false;
    if (auto text = ReadSmall(dir_ + "/" + kBiometryFile)) biometry_ = std::atoi(Trim(*text).c_str());
    return true;
  }

  int BiometryType() const override { return biometry_; }

  void EvaluatePolicy(int policy, const std::string& reason, std::function<void(bool)> reply) override {
    if (policy != kPolicyDeviceOwnerAuthentication) Refuse(Sprintf("policy %d is not modelled", policy));
    if (reason.empty()) Refuse("evaluatePolicy with an empty localized reason");
    (void)MakePrivateDir(dir_ + "/prompts");
    (void)MakePrivateDir(dir_ + "/answers");
    RemoveStalePrompts(dir_);
    std::optional<std::string> automatic;
    if (auto a = ReadSmall(dir_ + "/" + kAutoAnswerFile)) automatic = Trim(*a);
    std::string id = NewPromptID();
    WritePrompt(dir_, id, reason);
    std::thread([dir = dir_, id, automatic, reply = std::move(reply)] {
      std::string prompt = dir + "/prompts/" + id, answer_path = dir + "/answers/" + id;
      std::string answer;
      if (automatic) {
        HangIfAsked(dir);
        answer = *automatic;
      } else {
        // As long as the prompt is open: a person may take any time to answer.
        for (;;) {
          if (auto text = ReadSmall(answer_path); text && !Trim(*text).empty()) {
            answer = Trim(*text);
            break;
          }
          std::this_thread::sleep_for(kAnswerPoll);
        }
      }
      ::unlink(answer_path.c_str());
      ::unlink(prompt.c_str());
      reply(answer == "ok");
    }).detach();
  }

 private:
  std::string dir_;
  int biometry_ = kBiometryNone;
};

}  // namespace

std::unique_ptr<LocalAuthContext> NewLocalAuthContext() {
  return std::make_unique<StandinContext>(StandinStoreDir(kLocalAuthDirEnv, "localauth"));
}

}  // namespace varnox::platform
