// Is the parent of this process the signed companion app? Only that app may issue grant
// codes, read the gateway token, switch passphrase mode and remove the seal key pair; the
// command line asks parentIsSignedApp before those operations and words its own refusal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnox::grant {

// Wrapped by each refusal (in its own words) of what only the app may do.
extern const Error ErrNotApp;

// True when the parent process runs a program inside the app bundle at an accepted
// location and the bundle passes the strict code-signature check with the app's
// identifier. Every error counts as false.
bool parentIsSignedApp();

// Steps after the parent's command path is known: product word, refused base names,
// accepted location, signature. Exposed so tests can feed a path.
bool commandPathLooksLikeApp(const std::string& command_path);

// The cleaned path lies strictly inside one of the accepted bundle locations.
bool pathInVarnoxApp(std::string_view path);

// The bundle verdict for a command path inside an accepted location (cached per bundle).
bool codesignLooksLikeApp(const std::string& command_path);

// Both codesign runs on the bundle, under one 5-second limit.
bool codesignVerify(const std::string& bundle);

// Lexical clean: repeated separators, "." and ".." resolved, no trailing separator.
std::string cleanPath(std::string_view path);

}  // namespace varnox::grant
