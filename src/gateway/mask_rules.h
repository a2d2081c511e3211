// Masking of secrets and personal data in one text (MaskValueOnly) and the per-process mask
// state that the user sets with <root>/gateway/transformer.json (the masking switch) and
// <root>/gateway/mask_patterns.txt (own patterns, one a line). Every text the gateway sends
// toward a vendor, the texts the gateway and the proxy write into audit records and the
// words of an agent's logged command line pass through MaskValueOnly. Only the gateway loads
// the user's state; other processes mask with the built-in rules.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "base/error.h"

namespace varnox::gateway {

// The options of every masking pattern: RE2 syntax, leftmost-first, errors not logged.
RE2::Options MaskPatternOptions();
// One pattern in the masking syntax, or none when it does not compile. The user's
// mask_patterns.txt lines are compiled with it (and the upload doctor checks them with it).
std::unique_ptr<RE2> CompileMaskPattern(std::string_view pattern);

// Every built-in pattern in stage order: secret rules, the two assignment rules, the
// personal-data rules.
std::vector<std::string_view> BuiltinMaskPatterns();

// The user's compiled patterns, in file order, with one set over all of them.
struct UserPatterns {
  std::vector<std::unique_ptr<RE2>> patterns;
  std::unique_ptr<RE2::Set> set;  // none: the patterns are tried one by one
};

struct MaskSnapshot {
  std::shared_ptr<const UserPatterns> user;  // never null
  bool off = false;
};

// The current state, copied under the read lock.
MaskSnapshot maskSnapshot();

// The text with secrets and personal data masked; unchanged while masking is off. A text
// that no rule matches comes back byte for byte. Never fails.
std::string MaskValueOnly(std::string_view text);
// MaskValueOnly on text in place; false when nothing changed.
bool MaskInPlace(std::string& text);
// MaskInPlace under the state snap: the strings of one body masked under one state, which
// is looked up once.
bool MaskInPlace(std::string& text, const MaskSnapshot& snap);
// MaskInPlace that scans the whole text again after every change: the plain form that
// MaskInPlace must agree with byte for byte.
bool maskInPlaceRescanning(std::string& text);
// One replaced stretch of a masked text: bytes [at, end) of the new text.
struct MaskChange {
  size_t at, end;
};
// MaskInPlace's shortcut after a change, when only built-in rules are still to come: text is
// the text before with the stretches `changes` (ascending, not overlapping) replaced. flags
// (one per built-in rule, in stage order) marks every rule that matches before, and no match
// of rule i begins before lo[i]. For the rules from stage `from` on, this marks every rule
// that may match text and lowers lo so that it holds for text. False (flags and lo partly
// done) when the changes spread so wide that a whole scan costs less.
bool recheckBuiltin(std::string_view text, const std::vector<MaskChange>& changes, size_t from,
                    std::vector<char>& flags, std::vector<size_t>& lo);
// The personal-data stage alone.
std::string maskSemantic(std::string_view text);

// Reads transformer.json and mask_patterns.txt and installs the new state whole. An error
// only when mask_patterns.txt exists and cannot be read (the built-in rules stay on).
Status LoadUserMasks();

// The two mask files in the gateway's folder.
std::string transformerPath();
std::string maskPatternsPath();

// Whether transformer.json's text switches masking off: it parses as an object whose
// "transformer", when present, is an object whose "enabled", when present, is a boolean, and
// "enabled" is not true. Any other shape counts as malformed (masking stays on).
bool transformerSwitchesOff(std::string_view text);

}  // namespace varnox::gateway
