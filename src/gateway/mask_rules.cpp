#include "gateway/mask_rules.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/strutil.h"
#include "gateway/config_files.h"
#include "httpd/fiber.h"

namespace varnox::gateway {

namespace {

using re2::StringPiece;

enum class Kind { Plain, Bearer, Pem };

// What a rule's matches are made of, so that after a change the rule is looked for only near
// the changed bytes (recheckBuiltin):
// - Run: a match is one run of bytes of `chars`;
// - Words: a match is at most three runs, of `chars` and of blanks (a word, blanks, a word);
// - Assignment: at most seven runs of quotes (' "), of blanks and of other bytes;
// - JSONAssignment: at most seven runs of double quotes and of other bytes;
// - Amount: every match begins with a shorter match of at most 23 non-blank bytes;
// - Marker: every match holds the text "PRIVATE KEY-----" and begins with "-----BEGIN ".
// `chars` reads like a regex class body ("A-Z" a range, a '-' at the end itself); `folded`:
// the rule ignores case, so that its letters also match characters beyond ASCII (RE2 folds k
// to U+212A and s to U+017F), and every byte from 0x80 up counts among `chars`.
// Blanks are the bytes of RE2's \s: tab, line feed, form feed, carriage return and space.
struct Reach {
  enum Form : uint8_t { Run, Words, Assignment, JSONAssignment, Amount, Marker };
  Form form;
  const char* chars = "";
  bool folded = false;
};

struct SecretRule {
  const char* pattern;
  Kind kind;
  Reach reach;
};

// Vendors' credentials by their documented prefixes, whole words only; then generic forms.
constexpr std::array<SecretRule, 22> kSecretRules = {{
    {R"re((?i)\b(AKIA[A-Z0-9]{16})\b)re", Kind::Plain, {Reach::Run, "A-Za-z0-9", true}},      // AWS access key id
    {R"(\b(ghp_[A-Za-z0-9]{20,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_"}},               // GitHub classic PAT
    {R"(\b(github_pat_[A-Za-z0-9_]{20,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_"}},       // GitHub fine-grained
    {R"(\b(xox[baprs]-[A-Za-z0-9-]{10,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9-"}},       // Slack
    {R"(\b(sk[-_][A-Za-z0-9_-]{16,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_-"}},          // sk- / sk_ secret keys
    {R"(\b(rk_(?:live|test)_[A-Za-z0-9]{16,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_"}},  // Stripe restricted
    {R"(\b(AC[0-9a-fA-F]{32})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9"}},                   // Twilio account SID
    {R"(\b(glpat-[A-Za-z0-9_-]{16,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_-"}},          // GitLab PAT
    {R"(\b(AIza[A-Za-z0-9_-]{30,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_-"}},            // Google API key
    {R"(\b(hf_[A-Za-z0-9]{20,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_"}},                // Hugging Face
    {R"(\b(gsk_[A-Za-z0-9]{20,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_"}},               // Groq
    {R"(\b(r8_[A-Za-z0-9]{20,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_"}},                // Replicate
    {R"(\b(pplx-[A-Za-z0-9]{20,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9-"}},              // Perplexity
    {R"(\b(npm_[A-Za-z0-9]{20,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_"}},               // npm
    {R"(\b(pypi-[A-Za-z0-9_-]{20,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_-"}},           // PyPI
    {R"(\b(SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_.-"}},  // SendGrid
    {R"(\b(\d{8,10}:[A-Za-z0-9_-]{30,})\b)", Kind::Plain, {Reach::Run, "A-Za-z0-9_:-"}},  // Telegram bot token
    {R"(\b(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})\b)",
     Kind::Plain,
     {Reach::Run, "A-Za-z0-9_.-"}},  // JWT
    {R"re((?i)\b(bearer\s+)([A-Za-z0-9._\-]{20,})\b)re", Kind::Bearer, {Reach::Words, "A-Za-z0-9._-", true}},
    {R"re((?i)\b(basic\s+)([A-Za-z0-9+/=]{8,})\b)re", Kind::Bearer, {Reach::Words, "A-Za-z0-9+/=", true}},
    {R"re((?i)\b(token|apikey|api-key)\s+([A-Za-z0-9._\-]{20,})\b)re",
     Kind::Bearer,
     {Reach::Words, "A-Za-z0-9._-", true}},
    {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)", Kind::Pem, {Reach::Marker}},
}};

constexpr const char* kJSONAssign =
    R"re((?i)("([A-Za-z0-9_.-]*(?:password|passwd|secret|token|api[_-]?key)[A-Za-z0-9_.-]*)"\s*:\s*")([^"]{6,})("))re";
constexpr const char* kKeyValueAssign =
    R"re((?i)\b([A-Za-z0-9_.-]*(?:api[_-]?key|secret|token|password|passwd)[A-Za-z0-9_.-]*\s*[=:]\s*)(['"]?)([^'"\s]{6,})(['"]?))re";

struct PersonalRule {
  const char* pattern;
  Reach reach;
};

// The mobile rule has no digit guard in RE2 syntax (no look-behind): replaceMobile checks
// the bytes on either side of each match.
constexpr std::array<PersonalRule, 7> kPersonalRules = {{
    {R"(\b([1-9]\d{5})(19|20)\d{2}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)", {Reach::Run, "0-9Xx"}},
    {R"re((?:\+?86[\s-]?)?(1[3-9]\d{9}))re", {Reach::Words, "0-9+-"}},
    {R"(\b(?:\d{4}[- ]?){3,4}\d{4}\b)", {Reach::Run, "0-9 -"}},
    {R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", {Reach::Run, "A-Za-z0-9._%+@-"}},
    {R"re((?i)([¥￥]|cny|人民币|rmb)\s*([0-9]+(?:\.[0-9]{1,2})?))re", {Reach::Amount}},
    {R"re((?i)((?:金额|价格|总价|合计|应付|实付|金额[:：]|price|amount|total)\s*[:：=]?\s*)([0-9]+(?:\.[0-9]{1,2})?))re",
     {Reach::Amount}},
    {R"re(((?:身份证|证件号|证件号码|卡号|银行卡号|账号)\s*[:：]?\s*)([0-9Xx]{8,}))re", {Reach::Amount}},
}};

constexpr size_t kBuiltinRules = kSecretRules.size() + 2 + kPersonalRules.size();

constexpr std::string_view kStars = "****";

RE2::Options setOptions() {
  RE2::Options o = MaskPatternOptions();
  o.set_max_mem(64 << 20);
  return o;
}

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A rule's Reach as a class for every byte (0: no match holds the byte) and the most runs of
// classes one match spans.
struct ByteClasses {
  std::array<uint8_t, 256> of{};
  size_t runs = 0;
};

ByteClasses byteClasses(const Reach& r) {
  ByteClasses c;
  switch (r.form) {
    case Reach::Run:
    case Reach::Words:
      for (const char* p = r.chars; *p; ++p) {
        unsigned char lo = static_cast<unsigned char>(*p), hi = lo;
        if (p[1] == '-' && p[2]) {
          hi = static_cast<unsigned char>(p[2]);
          p += 2;
        }
        for (unsigned v = lo; v <= hi; ++v) c.of[v] = 1;
      }
      if (r.folded)
        for (unsigned v = 0x80; v < 256; ++v) c.of[v] = 1;
      c.runs = 1;
      if (r.form == Reach::Words) {
        for (unsigned v = 0; v < 256; ++v)
          if (isBlank(static_cast<unsigned char>(v))) c.of[v] = 2;
        c.runs = 3;
      }
      break;
    case Reach::Assignment:
      c.of.fill(1);
      for (unsigned v = 0; v < 256; ++v)
        if (isBlank(static_cast<unsigned char>(v))) c.of[v] = 2;
      c.of['\''] = c.of['"'] = 3;
      c.runs = 7;
      break;
    case Reach::JSONAssignment:
      c.of.fill(1);
      c.of['"'] = 2;
      c.runs = 7;
      break;
    default:
      break;
  }
  return c;
}

struct Tables {
  std::vector<std::unique_ptr<RE2>> secrets;
  std::unique_ptr<RE2> jsonAssign, keyValue;
  std::vector<std::unique_ptr<RE2>> personal;
  std::unique_ptr<RE2::Set> any;  // every rule above: a text it misses needs no masking
  // Every rule above as one alternation, leftmost-longest: where the first match of any of
  // them begins. No match of any rule begins before it.
  std::unique_ptr<RE2> first;
  std::array<Reach, kBuiltinRules> reach{};
  std::array<ByteClasses, kBuiltinRules> classes{};

  Tables() : any(std::make_unique<RE2::Set>(setOptions(), RE2::UNANCHORED)) {
    std::string alternation;
    size_t n = 0;
    auto add = [&](const char* p, Reach r) {
      auto re = std::make_unique<RE2>(p, MaskPatternOptions());
      if (!re->ok()) std::abort();  // a built-in rule that does not compile is a build fault
      if (any->Add(p, nullptr) < 0) std::abort();
      alternation += alternation.empty() ? "(?:" : "|(?:";
      alternation += p;
      alternation += ")";
      reach[n] = r;
      classes[n++] = byteClasses(r);
      return re;
    };
    for (const auto& r : kSecretRules) secrets.push_back(add(r.pattern, r.reach));
    jsonAssign = add(kJSONAssign, {Reach::JSONAssignment});
    keyValue = add(kKeyValueAssign, {Reach::Assignment});
    for (const auto& r : kPersonalRules) personal.push_back(add(r.pattern, r.reach));
    if (!any->Compile()) any.reset();
    RE2::Options o = setOptions();
    o.set_longest_match(true);
    first = std::make_unique<RE2>(alternation, o);
    if (!first->ok()) first.reset();
  }
};

// A served gateway's loop threads mask with tables of their own: RE2 guards the automata it
// builds as it searches with a lock per pattern, and threads searching the same patterns
// would pass that lock's cache line between them on every search. Other threads share one.
const Tables& tables() {
  static const Tables shared;
  if (!httpd::CurrentFiber()) return shared;
  thread_local std::unique_ptr<const Tables> own;
  if (!own) own = std::make_unique<const Tables>();
  return *own;
}

// The first n bytes of s, cut back so that no UTF-8 character is split.
std::string_view prefixBytes(std::string_view s, size_t n) {
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string keepPrefix(std::string_view m, size_t n) {
  std::string out(prefixBytes(m, n));
  out += kStars;
  return out;
}

// Bytes of the character at s[i] (1 for a byte that starts none).
size_t charLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  return std::min(n, s.size() - i);
}

// Where an apply looks and what it tells: it searches from `start` (no match of the rule
// begins before it), and adds where its replacements stand in the new text to `changes`.
struct Scope {
  size_t start = 0;
  std::vector<MaskChange>* changes = nullptr;
};

// Replaces every non-overlapping match from left to right with repl(groups). Empty matches
// are passed over. Returns false (out untouched) when nothing matched.
template <class F>
bool replaceAll(std::string_view s, const RE2& re, F&& repl, std::string& out, Scope scope) {
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> g(static_cast<size_t>(ngroups));
  size_t pos = scope.start, last = 0;
  bool any = false;
  std::string result;
  while (pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, g.data(), ngroups)) {
    size_t ms = static_cast<size_t>(g[0].data() - s.data());
    size_t me = ms + g[0].size();
    if (me == ms) {
      if (ms >= s.size()) break;
      pos = ms + charLen(s, ms);
      continue;
    }
    if (!any) result.reserve(s.size());
    any = true;
    result.append(s.substr(last, ms - last));
    size_t at = result.size();
    repl(g.data(), result);
    if (scope.changes) scope.changes->push_back({at, result.size()});
    last = pos = me;
  }
  if (!any) return false;
  result.append(s.substr(last));
  out = std::move(result);
  return true;
}

// Applies re over text in place; true when anything matched.
template <class F>
bool apply(std::string& text, const RE2& re, F&& repl, Scope scope = {}) {
  std::string out;
  if (!replaceAll(text, re, repl, out, scope)) return false;
  text = std::move(out);
  return true;
}

std::string_view sv(const StringPiece& p) { return std::string_view(p.data(), p.size()); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Mobile numbers: a number (with its optional 86 prefix) that a digit stands directly before
// or after belongs to a longer number (a card, a timestamp) and is left to the other rules.
bool replaceMobile(std::string& text, const RE2& re, Scope scope) {
  std::string_view s = text;
  StringPiece g[2];
  size_t pos = scope.start, last = 0;
  std::string out;
  bool any = false;
  while (pos < s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, g, 2)) {
    size_t ms = static_cast<size_t>(g[0].data() - s.data());
    size_t ns = static_cast<size_t>(g[1].data() - s.data());
    size_t ne = ns + g[1].size();
    if ((ms > 0 && isDigit(s[ms - 1])) || (ne < s.size() && isDigit(s[ne]))) {
      pos = ms + 1;
      continue;
    }
    any = true;
    out.append(s.substr(last, ns - last));
    size_t at = out.size();
    out.append(s.substr(ns, 3));
    out += kStars;
    out.append(s.substr(ne - 4, 4));
    if (scope.changes) scope.changes->push_back({at, out.size()});
    last = pos = ne;
  }
  if (!any) return false;
  out.append(s.substr(last));
  text = std::move(out);
  return true;
}

// Personal-data rule i (0..6) over text; true when it changed text.
bool applyPersonal(size_t i, std::string& text, Scope scope = {}) {
  const RE2& re = *tables().personal[i];
  switch (i) {
    case 0:  // identity numbers
      return apply(
          text, re,
          [](const StringPiece* g, std::string& out) {
            std::string_view m = sv(g[0]);
            if (m.size() > 7) {
              out.append(m.substr(0, 3));
              out += "***********";
              out.append(m.substr(m.size() - 2));
            } else {
              out += kStars;
            }
          },
          scope);
    case 1:  // mobile numbers
      return replaceMobile(text, re, scope);
    case 2:  // card numbers
      return apply(
          text, re,
          [](const StringPiece* g, std::string& out) {
            std::string digits;
            for (char c : sv(g[0]))
              if (isDigit(c)) digits.push_back(c);
            if (digits.size() > 7) {
              out += "**** **** **** ";
              out += digits.substr(digits.size() - 4);
            } else {
              out += kStars;
            }
          },
          scope);
    case 3:  // e-mail addresses
      return apply(
          text, re,
          [](const StringPiece* g, std::string& out) {
            std::string_view m = sv(g[0]);
            size_t at = m.find('@', 1);
            if (at == std::string_view::npos) {
              out += kStars;
              return;
            }
            out.append(prefixBytes(m, 2));
            out += kStars;
            out.append(m.substr(at));
          },
          scope);
    default:  // amounts and labelled numbers: the label stays, the number shows 2 characters
      return apply(
          text, re,
          [](const StringPiece* g, std::string& out) {
            out.append(sv(g[1]));
            std::string_view num = sv(g[2]);
            if (num.size() > 2) out.append(prefixBytes(num, 2));
            out += kStars;
          },
          scope);
  }
}

void plainReplace(const StringPiece* g, std::string& out) {
  std::string_view m = sv(g[0]);
  if (m.size() > 6)
    out += keepPrefix(m, 3);
  else
    out += kStars;
}

// Built-in rule i in stage order (0..21 secrets, 22 and 23 the assignments, 24..30 personal
// data, as they were added to the set) over text; true when it changed text.
bool applyBuiltin(size_t i, std::string& text, Scope scope = {}) {
  const Tables& t = tables();
  if (i < kSecretRules.size()) {
    const RE2& re = *t.secrets[i];
    switch (kSecretRules[i].kind) {
      case Kind::Plain:
        return apply(text, re, plainReplace, scope);
      case Kind::Bearer:
        return apply(
            text, re,
            [](const StringPiece* g, std::string& out) {
              std::string_view m = sv(g[0]);
              size_t blank = m.rfind(' ');
              if (blank != std::string_view::npos) out.append(m.substr(0, blank + 1));
              out += kStars;
            },
            scope);
      case Kind::Pem:
        return apply(
            text, re, [](const StringPiece*, std::string& out) { out += "****PRIVATE KEY****"; }, scope);
    }
  }
  if (i == kSecretRules.size())
    return apply(
        text, *t.jsonAssign,
        [](const StringPiece* g, std::string& out) {
          out.append(sv(g[1]));
          out += kStars;
          out.append(sv(g[4]));
        },
        scope);
  if (i == kSecretRules.size() + 1)
    return apply(
        text, *t.keyValue,
        [](const StringPiece* g, std::string& out) {
          out.append(sv(g[1]));
          out.append(sv(g[2]));
          out += kStars;
          out.append(sv(g[4]));
        },
        scope);
  return applyPersonal(i - kSecretRules.size() - 2, text, scope);
}

const RE2& builtinRule(size_t i) {
  const Tables& t = tables();
  if (i < kSecretRules.size()) return *t.secrets[i];
  if (i == kSecretRules.size()) return *t.jsonAssign;
  if (i == kSecretRules.size() + 1) return *t.keyValue;
  return *t.personal[i - kSecretRules.size() - 2];
}

// Which of a set's n patterns match text; every one when the set is missing or could not
// finish (out of memory), so that no rule is passed over by mistake.
void setHits(const RE2::Set* set, size_t n, std::string_view text, std::vector<char>& flags) {
  flags.assign(n, set ? 0 : 1);
  if (!set || n == 0) return;
  std::vector<int> v;
  RE2::Set::ErrorInfo info{};
  if (!set->Match(text, &v, &info) && info.kind != RE2::Set::kNoError) {
    flags.assign(n, 1);
    return;
  }
  for (int i : v) flags[static_cast<size_t>(i)] = 1;
}

// The mask state: swapped whole under the lock, never changed once installed.
struct State {
  std::shared_mutex mu;
  std::shared_ptr<const UserPatterns> user = std::make_shared<UserPatterns>();
  bool off = false;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

std::vector<std::string_view> BuiltinMaskPatterns() {
  std::vector<std::string_view> out;
  for (const auto& r : kSecretRules) out.push_back(r.pattern);
  out.push_back(kJSONAssign);
  out.push_back(kKeyValueAssign);
  for (const auto& r : kPersonalRules) out.push_back(r.pattern);
  return out;
}

RE2::Options MaskPatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

std::unique_ptr<RE2> CompileMaskPattern(std::string_view pattern) {
  auto re = std::make_unique<RE2>(StringPiece(pattern.data(), pattern.size()), MaskPatternOptions());
  if (!re->ok()) return nullptr;
  return re;
}

MaskSnapshot maskSnapshot() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return MaskSnapshot{s.user, s.off};
}

std::string maskSemantic(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < kPersonalRules.size(); ++i) applyPersonal(i, out);
  return out;
}

namespace {

// Looking for the built-in rules around changes. Say the bytes of a text outside some
// stretches stay as they were. A match after the change that lies, with the byte on either
// side of it, wholly in kept bytes was there before too (every rule reads its match and at
// most the byte on either side, for \b). So a rule that matched nowhere before can match
// after only where a match reaches or touches a changed stretch, and each rule's Reach bounds
// how far such a match extends from the stretch:
// - Run, Words, Assignment, JSONAssignment: a match is made of at most `runs` runs of the
//   rule's byte classes, so from each end of a stretch the window passes that many runs (and
//   stops at a byte of no class);
// - Amount: a match begins with a shorter match of at most 23 non-blank bytes, which reaches
//   or touches a stretch too when the rule matched nowhere before; the window passes
//   kAmountSolid non-blank bytes (and any blanks between) from each end;
// - Marker: the text holds no match without "PRIVATE KEY-----".
// The same bound gives where the rule's first match can begin now: no earlier than it did
// before, or than the window left of the first stretch.
constexpr size_t kAmountSolid = 64;
constexpr size_t kCallCost = 64;  // what one regex call costs, in bytes searched
// A shorter text is scanned whole again after a change: the windows of some thirty rules cost
// about as much.
constexpr size_t kLookAroundMin = 2048;

constexpr size_t kNone = std::string_view::npos;

// The start (left) or the end of the window on one side of position p, or kNone when
// passing there would cost more than the budget.
size_t reachFrom(std::string_view s, size_t p, bool left, const Reach& r, const ByteClasses& c, size_t& budget) {
  size_t runs = 0;
  uint8_t cur = 0;
  for (; left ? p > 0 : p < s.size(); left ? --p : ++p) {
    if (budget-- == 0) return kNone;
    unsigned char b = static_cast<unsigned char>(s[left ? p - 1 : p]);
    if (r.form == Reach::Amount) {
      if (!isBlank(b) && runs++ == kAmountSolid) break;
      continue;
    }
    uint8_t k = c.of[b];
    if (k == 0) break;
    if (k != cur) {
      if (runs == c.runs) break;
      ++runs;
      cur = k;
    }
  }
  return p;
}

}  // namespace

bool recheckBuiltin(std::string_view text, const std::vector<MaskChange>& changes, size_t from,
                    std::vector<char>& flags, std::vector<size_t>& lo) {
  if (changes.empty()) return true;
  const Tables& t = tables();
  size_t budget = text.size() / 2;
  for (size_t j = from; j < kBuiltinRules; ++j) {
    const Reach& r = t.reach[j];
    const ByteClasses& c = t.classes[j];
    if (r.form == Reach::Marker) {
      if (!flags[j]) flags[j] = text.find("PRIVATE KEY-----") != std::string_view::npos;
      lo[j] = 0;
      continue;
    }
    size_t left = reachFrom(text, changes[0].at, true, r, c, budget);
    if (left == kNone) return false;
    lo[j] = std::min(lo[j], left);
    if (flags[j]) continue;
    // The windows around every stretch, joined where they meet or lie so close that searching
    // the gap costs less than one more call.
    const RE2& re = builtinRule(j);
    size_t a = left, b = 0;
    bool found = false;
    for (size_t k = 0; k < changes.size() && !found; ++k) {
      size_t ka = k == 0 ? left : reachFrom(text, changes[k].at, true, r, c, budget);
      size_t kb = ka == kNone ? kNone : reachFrom(text, changes[k].end, false, r, c, budget);
      if (kb == kNone) return false;
      if (k > 0 && ka > b + kCallCost) {
        if (budget < b - a + kCallCost) return false;
        budget -= b - a + kCallCost;
        found = re.Match(text, a, b, RE2::UNANCHORED, nullptr, 0);
        a = ka;
      }
      a = std::min(a, ka);
      b = std::max(b, kb);
    }
    if (!found) {
      if (budget < b - a + kCallCost) return false;
      budget -= b - a + kCallCost;
      found = re.Match(text, a, b, RE2::UNANCHORED, nullptr, 0);
    }
    flags[j] = found;
  }
  return true;
}

namespace {

bool maskInPlace(std::string& s, bool windowed, const MaskSnapshot& snap) {
  if (snap.off) return false;
  const Tables& t = tables();
  const UserPatterns& user = *snap.user;
  // One set pass says which rules can match; a rule that cannot is a no-op and is passed
  // over. After every change the sets run again over the new text, or the built-in rules
  // are looked for around the changed bytes (when no user pattern is still to come), so the
  // stages run in their order exactly as if each rule were tried. lo[i]: no match of rule i
  // begins before it, so its search starts there.
  std::vector<char> builtin, own;
  std::vector<size_t> lo;  // made once a rule can match: most texts match none
  auto scan = [&] {
    setHits(t.any.get(), kBuiltinRules, s, builtin);
    setHits(user.set.get(), user.patterns.size(), s, own);
    lo.assign(kBuiltinRules, 0);
  };
  bool located = windowed && user.patterns.empty() && t.first;
  if (located) {
    // Where the first match of any rule begins (in a short text only whether there is one);
    // then the set over the rest of the text (and the byte before it, for \b) says which
    // rules match.
    StringPiece m;
    bool where = s.size() >= kLookAroundMin;
    if (!t.first->Match(s, 0, s.size(), RE2::UNANCHORED, &m, where ? 1 : 0)) return false;
    size_t first = where ? static_cast<size_t>(m.data() - s.data()) : 0;
    size_t from = first > 0 ? first - 1 : 0;
    setHits(t.any.get(), kBuiltinRules, std::string_view(s).substr(from), builtin);
    lo.assign(kBuiltinRules, first);
  } else {
    scan();
  }
  bool any = std::find(builtin.begin(), builtin.end(), 1) != builtin.end() ||
             std::find(own.begin(), own.end(), 1) != own.end();
  if (!any) return false;

  bool changed = false;
  std::vector<MaskChange> changes;
  // After a change by the rule before stage `next`.
  auto rescan = [&](size_t next) {
    bool userToCome = !user.patterns.empty() && next <= kSecretRules.size();
    if (!windowed || userToCome || s.size() < kLookAroundMin) return scan();
    if (!recheckBuiltin(s, changes, next, builtin, lo)) {
      setHits(t.any.get(), kBuiltinRules, s, builtin);
      std::fill(lo.begin(), lo.end(), 0);
    }
  };
  auto builtinStage = [&](size_t i) {
    if (!builtin[i]) return;
    changes.clear();
    size_t start = lo[i];
    if (t.reach[i].form == Reach::Marker) {
      start = s.find("-----BEGIN ", start);
      if (start == std::string::npos) return;
    }
    if (!applyBuiltin(i, s, {start, &changes})) return;
    changed = true;
    rescan(i + 1);
  };
  for (size_t i = 0; i < kSecretRules.size(); ++i) builtinStage(i);
  for (size_t j = 0; j < user.patterns.size(); ++j) {
    if (own[j] && apply(s, *user.patterns[j], plainReplace)) {
      changed = true;
      scan();
    }
  }
  for (size_t i = kSecretRules.size(); i < kBuiltinRules; ++i) builtinStage(i);
  return changed;
}

}  // namespace

bool MaskInPlace(std::string& s) { return maskInPlace(s, true, maskSnapshot()); }

bool MaskInPlace(std::string& s, const MaskSnapshot& snap) { return maskInPlace(s, true, snap); }

bool maskInPlaceRescanning(std::string& s) { return maskInPlace(s, false, maskSnapshot()); }

std::string MaskValueOnly(std::string_view text) {
  std::string s(text);
  MaskInPlace(s);
  return s;
}

std::string transformerPath() { return gatewayFile("transformer.json"); }
std::string maskPatternsPath() { return gatewayFile("mask_patterns.txt"); }

bool transformerSwitchesOff(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto t = j.find("transformer");
  if (t == j.end()) return true;  // {} switches masking off
  if (!t->is_object()) return false;
  auto e = t->find("enabled");
  if (e == t->end()) return true;
  if (!e->is_boolean()) return false;
  return !e->get<bool>();
}

Status LoadUserMasks() {
  auto install = [](std::shared_ptr<const UserPatterns> user, bool off) {
    State& s = state();
    std::unique_lock lock(s.mu);
    s.user = std::move(user);
    s.off = off;
  };
  if (auto text = fsutil::ReadFile(transformerPath()); text && transformerSwitchesOff(*text)) {
    install(std::make_shared<UserPatterns>(), true);
    return Ok();
  }
  int err = 0;
  auto text = fsutil::ReadFile(maskPatternsPath(), &err);
  if (!text) {
    install(std::make_shared<UserPatterns>(), false);
    if (err == ENOENT) return Ok();
    return Fail(text.error());
  }
  auto user = std::make_shared<UserPatterns>();
  auto set = std::make_unique<RE2::Set>(setOptions(), RE2::UNANCHORED);
  bool setOK = true;
  std::string_view all = *text;
  for (size_t start = 0;;) {
    size_t nl = all.find('\n', start);
    std::string_view line = TrimSpace(all.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (!line.empty() && line[0] != '#') {
      if (auto re = CompileMaskPattern(line)) {
        if (set->Add(StringPiece(line.data(), line.size()), nullptr) < 0) setOK = false;
        user->patterns.push_back(std::move(re));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (setOK && !user->patterns.empty() && set->Compile()) user->set = std::move(set);
  install(std::move(user), false);
  return Ok();
}

}  // namespace varnox::gateway
