// Shared pieces of the Linux stand-ins for macOS facilities (login keychain, pasteboard):
// where each keeps its store, and the control files by which a test makes a stand-in fail
// or hang so that the callers' failure paths really run.
//
// A stand-in's store lives in <account home>/.varnox-standin/<name> (the account from the
// user database, as the macOS facility belongs to the account, not to $HOME). A test moves
// it with the stand-in's environment variable, e.g. VARNOX_STANDIN_KEYCHAIN_DIR; child
// processes inherit the variable, so programs and in-process code see one store.
//
// Control files in the store directory:
//   fail-write     present: every write of the stand-in fails
//   hang-seconds   present: the stand-in program sleeps that many seconds (default 60)
//                  before it does anything, as a tool stuck on a dialog would
#pragma once

#include <string>

#include "base/error.h"

namespace varnox::platform {

inline constexpr char kFailWriteFile[] = "fail-write";
inline constexpr char kHangSecondsFile[] = "hang-seconds";

// The store directory: the environment variable when set and not empty, else
// <account home>/.varnox-standin/<name>. Not created here.
std::string StandinStoreDir(const char* env_var, const char* name);

// Creates dir and its missing parents with mode 0700.
Status MakePrivateDir(const std::string& dir);

// Whether the control file name exists in dir.
bool ControlFileExists(const std::string& dir, const char* name);
// Creates (on) or removes (off) the control file name in dir; contents as given.
Status SetControlFile(const std::string& dir, const char* name, bool on, const std::string& contents = "");

// When hang-seconds is present in dir, sleeps for its number of seconds (60 when the file
// does not hold a positive number). Called by stand-in programs first thing.
void HangIfAsked(const std::string& dir);

}  // namespace varnox::platform
