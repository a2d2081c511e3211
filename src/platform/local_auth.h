// LocalAuthentication: whether the device owner can be asked to authenticate (biometrics,
// with the login password as fallback), which biometry the Mac offers, and the asynchronous
// evaluation that shows the system prompt. Only the presence helper (src/presence/) uses it.
//
// On Linux the context is the stand-in of standin/LOCALAUTH.md: an in-process library with
// its store in VARNOX_STANDIN_LOCALAUTH_DIR that really prompts (a file per prompt) and
// waits, without a time-out, for an answer written by a test or a person.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace varnox::platform {

// LAPolicyDeviceOwnerAuthentication: biometrics, or the login password.
inline constexpr int kPolicyDeviceOwnerAuthentication = 2;

// LABiometryType values.
inline constexpr int kBiometryNone = 0;
inline constexpr int kBiometryTouchID = 1;
inline constexpr int kBiometryFaceID = 2;
inline constexpr int kBiometryOpticID = 4;

inline constexpr char kLocalAuthDirEnv[] = "VARNOX_STANDIN_LOCALAUTH_DIR";

class LocalAuthContext {
 public:
  virtual ~LocalAuthContext() = default;

  // Whether policy can be evaluated on this machine now (canEvaluatePolicy:error:).
  virtual bool CanEvaluatePolicy(int policy) = 0;
  // The biometry type; meaningful only after CanEvaluatePolicy succeeded (kBiometryNone
  // before, as the framework sets it there).
  virtual int BiometryType() const = 0;
  // Shows the prompt with reason and returns at once; reply runs once, on a thread of the
  // framework's choosing (never the caller's), with whether the owner was verified. As with
  // the framework, an empty reason or an unsupported policy is a programming error that
  // ends the process.
  virtual void EvaluatePolicy(int policy, const std::string& reason, std::function<void(bool success)> reply) = 0;
};

std::unique_ptr<LocalAuthContext> NewLocalAuthContext();

}  // namespace varnox::platform
