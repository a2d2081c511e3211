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

namespace varnox::gateway {

namespace {

using re2::StringPiece;

enum class Kind { Plain, Bearer, Pem };

struct SecretRule {
  const char* pattern;
  Kind kind;
};

// Vendors' credentials by their documented prefixes, whole words only; then generic forms.
constexpr std::array<SecretRule, 22> kSecretRules = {{
    {R"re((?i)\b(AKIA[A-Z0-9]{16})\b)re", Kind::Plain},                    // AWS access key id
    {R"(\b(ghp_[A-Za-z0-9]{20,})\b)", Kind::Plain},                        // GitHub classic PAT
    {R"(\b(github_pat_[A-Za-z0-9_]{20,})\b)", Kind::Plain},                // GitHub fine-grained
    {R"(\b(xox[baprs]-[A-Za-z0-9-]{10,})\b)", Kind::Plain},                // Slack
    {R"(\b(sk[-_][A-Za-z0-9_-]{16,})\b)", Kind::Plain},                    // sk- / sk_ secret keys
    {R"(\b(rk_(?:live|test)_[A-Za-z0-9]{16,})\b)", Kind::Plain},           // Stripe restricted
    {R"(\b(AC[0-9a-fA-F]{32})\b)", Kind::Plain},                           // Twilio account SID
    {R"(\b(glpat-[A-Za-z0-9_-]{16,})\b)", Kind::Plain},                    // GitLab PAT
    {R"(\b(AIza[A-Za-z0-9_-]{30,})\b)", Kind::Plain},                      // Google API key
    {R"(\b(hf_[A-Za-z0-9]{20,})\b)", Kind::Plain},                         // Hugging Face
    {R"(\b(gsk_[A-Za-z0-9]{20,})\b)", Kind::Plain},                        // Groq
    {R"(\b(r8_[A-Za-z0-9]{20,})\b)", Kind::Plain},                         // Replicate
    {R"(\b(pplx-[A-Za-z0-9]{20,})\b)", Kind::Plain},                       // Perplexity
    {R"(\b(npm_[A-Za-z0-9]{20,})\b)", Kind::Plain},                        // npm
    {R"(\b(pypi-[A-Za-z0-9_-]{20,})\b)", Kind::Plain},                     // PyPI
    {R"(\b(SG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,})\b)", Kind::Plain},  // SendGrid
    {R"(\b(\d{8,10}:[A-Za-z0-9_-]{30,})\b)", Kind::Plain},                 // Telegram bot token
    {R"(\b(eyJ[A-Za-z0-9_-]{10,}\.eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})\b)", Kind::Plain},  // JWT
    {R"re((?i)\b(bearer\s+)([A-Za-z0-9._\-]{20,})\b)re", Kind::Bearer},
    {R"re((?i)\b(basic\s+)([A-Za-z0-9+/=]{8,})\b)re", Kind::Bearer},
    {R"re((?i)\b(token|apikey|api-key)\s+([A-Za-z0-9._\-]{20,})\b)re", Kind::Bearer},
    {R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----)", Kind::Pem},
}};

constexpr const char* kJSONAssign =
    R"re((?i)("([A-Za-z0-9_.-]*(?:password|passwd|secret|token|api[_-]?key)[A-Za-z0-9_.-]*)"\s*:\s*")([^"]{6,})("))re";
constexpr const char* kKeyValueAssign =
    R"re((?i)\b([A-Za-z0-9_.-]*(?:api[_-]?key|secret|token|password|passwd)[A-Za-z0-9_.-]*\s*[=:]\s*)(['"]?)([^'"\s]{6,})(['"]?))re";

// The mobile rule has no digit guard in RE2 syntax (no look-behind): replaceMobile checks
// the bytes on either side of each match.
constexpr std::array<const char*, 7> kPersonalRules = {{
    R"(\b([1-9]\d{5})(19|20)\d{2}(0[1-9]|1[0-2])(0[1-9]|[12]\d|3[01])\d{3}[\dXx]\b)",
    R"re((?:\+?86[\s-]?)?(1[3-9]\d{9}))re",
    R"(\b(?:\d{4}[- ]?){3,4}\d{4}\b)",
    R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)",
    R"re((?i)([¥￥]|cny|人民币|rmb)\s*([0-9]+(?:\.[0-9]{1,2})?))re",
    R"re((?i)((?:金额|价格|总价|合计|应付|实付|金额[:：]|price|amount|total)\s*[:：=]?\s*)([0-9]+(?:\.[0-9]{1,2})?))re",
    R"re(((?:身份证|证件号|证件号码|卡号|银行卡号|账号)\s*[:：]?\s*)([0-9Xx]{8,}))re",
}};

constexpr std::string_view kStars = "****";

RE2::Options setOptions() {
  RE2::Options o = MaskPatternOptions();
  o.set_max_mem(64 << 20);
  return o;
}

struct Tables {
  std::vector<std::unique_ptr<RE2>> secrets;
  std::unique_ptr<RE2> jsonAssign, keyValue;
  std::vector<std::unique_ptr<RE2>> personal;
  std::unique_ptr<RE2::Set> any;  // every rule above: a text it misses needs no masking

  Tables() : any(std::make_unique<RE2::Set>(setOptions(), RE2::UNANCHORED)) {
    auto add = [&](const char* p) {
      auto re = std::make_unique<RE2>(p, MaskPatternOptions());
      if (!re->ok()) std::abort();  // a built-in rule that does not compile is a build fault
      if (any->Add(p, nullptr) < 0) std::abort();
      return re;
    };
    for (const auto& r : kSecretRules) secrets.push_back(add(r.pattern));
    jsonAssign = add(kJSONAssign);
    keyValue = add(kKeyValueAssign);
    for (const char* p : kPersonalRules) personal.push_back(add(p));
    if (!any->Compile()) any.reset();
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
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

// Replaces every non-overlapping match from left to right with repl(groups). Empty matches
// are passed over. Returns false (out untouched) when nothing matched.
template <class F>
bool replaceAll(std::string_view s, const RE2& re, F&& repl, std::string& out) {
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<StringPiece> g(static_cast<size_t>(ngroups));
  size_t pos = 0, last = 0;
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
    repl(g.data(), result);
    last = pos = me;
  }
  if (!any) return false;
  result.append(s.substr(last));
  out = std::move(result);
  return true;
}

// Applies re over text in place; true when anything matched.
template <class F>
bool apply(std::string& text, const RE2& re, F&& repl) {
  std::string out;
  if (!replaceAll(text, re, repl, out)) return false;
  text = std::move(out);
  return true;
}

std::string_view sv(const StringPiece& p) { return std::string_view(p.data(), p.size()); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Mobile numbers: a number (with its optional 86 prefix) that a digit stands directly before
// or after belongs to a longer number (a card, a timestamp) and is left to the other rules.
bool replaceMobile(std::string& text, const RE2& re) {
  std::string_view s = text;
  StringPiece g[2];
  size_t pos = 0, last = 0;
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
    out.append(s.substr(ns, 3));
    out += kStars;
    out.append(s.substr(ne - 4, 4));
    last = pos = ne;
  }
  if (!any) return false;
  out.append(s.substr(last));
  text = std::move(out);
  return true;
}

// Personal-data rule i (0..6) over text; true when it changed text.
bool applyPersonal(size_t i, std::string& text) {
  const RE2& re = *tables().personal[i];
  switch (i) {
    case 0:  // identity numbers
      return apply(text, re, [](const StringPiece* g, std::string& out) {
        std::string_view m = sv(g[0]);
        if (m.size() > 7) {
          out.append(m.substr(0, 3));
          out += "***********";
          out.append(m.substr(m.size() - 2));
        } else {
          out += kStars;
        }
      });
    case 1:  // mobile numbers
      return replaceMobile(text, re);
    case 2:  // card numbers
      return apply(text, re, [](const StringPiece* g, std::string& out) {
        std::string digits;
        for (char c : sv(g[0]))
          if (isDigit(c)) digits.push_back(c);
        if (digits.size() > 7) {
          out += "**** **** **** ";
          out += digits.substr(digits.size() - 4);
        } else {
          out += kStars;
        }
      });
    case 3:  // e-mail addresses
      return apply(text, re, [](const StringPiece* g, std::string& out) {
        std::string_view m = sv(g[0]);
        size_t at = m.find('@', 1);
        if (at == std::string_view::npos) {
          out += kStars;
          return;
        }
        out.append(prefixBytes(m, 2));
        out += kStars;
        out.append(m.substr(at));
      });
    default:  // amounts and labelled numbers: the label stays, the number shows 2 characters
      return apply(text, re, [](const StringPiece* g, std::string& out) {
        out.append(sv(g[1]));
        std::string_view num = sv(g[2]);
        if (num.size() > 2) out.append(prefixBytes(num, 2));
        out += kStars;
      });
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
bool applyBuiltin(size_t i, std::string& text) {
  const Tables& t = tables();
  if (i < kSecretRules.size()) {
    const RE2& re = *t.secrets[i];
    switch (kSecretRules[i].kind) {
      case Kind::Plain:
        return apply(text, re, plainReplace);
      case Kind::Bearer:
        return apply(text, re, [](const StringPiece* g, std::string& out) {
          std::string_view m = sv(g[0]);
          size_t blank = m.rfind(' ');
          if (blank != std::string_view::npos) out.append(m.substr(0, blank + 1));
          out += kStars;
        });
      case Kind::Pem:
        return apply(text, re, [](const StringPiece*, std::string& out) { out += "****PRIVATE KEY****"; });
    }
  }
  if (i == kSecretRules.size())
    return apply(text, *t.jsonAssign, [](const StringPiece* g, std::string& out) {
      out.append(sv(g[1]));
      out += kStars;
      out.append(sv(g[4]));
    });
  if (i == kSecretRules.size() + 1)
    return apply(text, *t.keyValue, [](const StringPiece* g, std::string& out) {
      out.append(sv(g[1]));
      out.append(sv(g[2]));
      out += kStars;
      out.append(sv(g[4]));
    });
  return applyPersonal(i - kSecretRules.size() - 2, text);
}

constexpr size_t kBuiltinRules = kSecretRules.size() + 2 + kPersonalRules.size();

// Which of a set's n patterns match text; every one when the set is missing or could not
// finish (out of memory), so that no rule is passed over by mistake.
void setHits(const RE2::Set* set, size_t n, std::string_view text, std::vector<char>& flags) {
  flags.assign(n, set ? 0 : 1);
  if (!set || n == 0) return;
  static thread_local std::vector<int> v;  // kept per thread: most texts are short
  v.clear();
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
  for (const char* p : kPersonalRules) out.push_back(p);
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

// Looking for the personal-data rules around a change. Say a rule matched nowhere in a text
// before a change. A match after it that lies, with the byte on either side of it, wholly in
// bytes the change kept was there before too; so every match after the change lies near the
// changed bytes, and searching a window around them is as good as a scan of the whole text:
// - identity numbers, mobile numbers, card numbers and e-mail addresses: a match is a run of
//   bytes of one class (below), so the window takes the runs of that class that touch the
//   changed bytes, and one byte more on either side for \b;
// - the last three rules (amounts, labelled amounts, labelled numbers) hold no assertion, and
//   every match begins with a shorter match of at most 23 non-blank bytes: the label, blanks, a
//   separator, blanks and the first digits. That shorter match crosses the changed bytes too,
//   so the window takes kTailSolid non-blank bytes (any blanks between) on either side.
constexpr size_t kPersonalFirst = kSecretRules.size() + 2;
constexpr size_t kTailFirst = kPersonalFirst + 4;
constexpr size_t kTailSolid = 64;

// Blanks as \s reads them (and \v, to be safe).
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isASCIIAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Whether c can be part of a match of personal-data rule k (0..3).
bool inRuleClass(size_t k, char c) {
  switch (k) {
    case 0:
      return isDigit(c) || c == 'X' || c == 'x';
    case 1:
      return isDigit(c) || c == '+' || c == '-' || isBlank(c);
    case 2:
      return isDigit(c) || c == '-' || c == ' ';
    default:
      return isASCIIAlnum(c) || std::string_view("._%+-@").find(c) != std::string_view::npos;
  }
}

// The window [a, b) of text around its changed bytes [x, y) that holds every match of
// personal-data rule k (0..6) crossing them.
std::pair<size_t, size_t> ruleWindow(size_t k, std::string_view text, size_t x, size_t y) {
  size_t a = x, b = y;
  if (k >= kTailFirst - kPersonalFirst) {
    for (size_t solid = 0; a > 0; --a)
      if (!isBlank(text[a - 1]) && solid++ == kTailSolid) break;
    for (size_t solid = 0; b < text.size(); ++b)
      if (!isBlank(text[b]) && solid++ == kTailSolid) break;
    return {a, b};
  }
  if (a > 0) --a;
  while (a > 0 && inRuleClass(k, text[a - 1])) --a;
  if (a > 0) --a;
  if (b < text.size()) ++b;
  while (b < text.size() && inRuleClass(k, text[b])) ++b;
  if (b < text.size()) ++b;
  return {a, b};
}

}  // namespace

bool recheckPersonal(std::string_view before, std::string_view after, size_t from, std::vector<char>& flags) {
  size_t n = std::min(before.size(), after.size());
  size_t x = static_cast<size_t>(
      std::mismatch(before.begin(), before.begin() + static_cast<ptrdiff_t>(n), after.begin()).first - before.begin());
  size_t q = 0;
  while (q < n - x && before[before.size() - 1 - q] == after[after.size() - 1 - q]) ++q;
  size_t y = after.size() - q;  // after's changed bytes: [x, y)
  std::array<std::pair<size_t, size_t>, kPersonalRules.size()> windows{};
  size_t total = 0;
  for (size_t i = from; i < kBuiltinRules; ++i) {
    if (flags[i]) continue;
    auto w = ruleWindow(i - kPersonalFirst, after, x, y);
    windows[i - kPersonalFirst] = w;
    total += w.second - w.first;
  }
  if (total > after.size() / 2) return false;
  for (size_t i = from; i < kBuiltinRules; ++i) {
    if (flags[i]) continue;
    auto [a, b] = windows[i - kPersonalFirst];
    std::string_view w = after.substr(a, b - a);
    flags[i] = tables().personal[i - kPersonalFirst]->Match(w, 0, w.size(), RE2::UNANCHORED, nullptr, 0);
  }
  return true;
}

namespace {

bool maskInPlace(std::string& s, bool windowed) {
  MaskSnapshot snap = maskSnapshot();
  if (snap.off) return false;
  const Tables& t = tables();
  const UserPatterns& user = *snap.user;
  // One set pass says which rules can match; a rule that cannot is a no-op and is passed
  // over. After every change the sets run again over the new text (or, for the personal-data
  // rules, around the changed bytes), so the stages run in their order exactly as if each
  // rule were tried.
  // Scratch kept per thread (a body's every string comes here); nothing here calls back in.
  static thread_local std::vector<char> builtin, own;
  auto scan = [&] {
    setHits(t.any.get(), kBuiltinRules, s, builtin);
    setHits(user.set.get(), user.patterns.size(), s, own);
  };
  scan();
  bool any = std::find(builtin.begin(), builtin.end(), 1) != builtin.end() ||
             std::find(own.begin(), own.end(), 1) != own.end();
  if (!any) return false;

  bool changed = false;
  auto stage = [&](bool hit, auto&& fn) {
    if (hit && fn()) {
      changed = true;
      scan();
    }
  };
  for (size_t i = 0; i < kSecretRules.size(); ++i) stage(builtin[i], [&] { return applyBuiltin(i, s); });
  for (size_t j = 0; j < user.patterns.size(); ++j)
    stage(own[j], [&] { return apply(s, *user.patterns[j], plainReplace); });
  static thread_local std::string before;
  for (size_t i = kSecretRules.size(); i < kBuiltinRules; ++i) {
    if (!builtin[i]) continue;
    if (!windowed || i + 1 < kPersonalFirst) {
      stage(true, [&] { return applyBuiltin(i, s); });
      continue;
    }
    // Only personal-data rules follow (and builtin marks every one that matches s).
    before = s;
    if (!applyBuiltin(i, s)) continue;
    changed = true;
    if (!recheckPersonal(before, s, i + 1, builtin)) scan();
  }
  return changed;
}

}  // namespace

bool MaskInPlace(std::string& s) { return maskInPlace(s, true); }

bool maskInPlaceRescanning(std::string& s) { return maskInPlace(s, false); }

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
