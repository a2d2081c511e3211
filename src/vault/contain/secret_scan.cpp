#include "vault/contain/secret_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <re2/re2.h>

#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strutil.h"
#include "safewalk/safewalk.h"

namespace varnox::vault {
namespace {

struct Rule {
  const char* name;
  std::unique_ptr<RE2> re;
};

RE2::Options quietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = [] {
    std::vector<Rule> v;
    auto add = [&](const char* name, const char* pattern) {
      v.push_back({name, std::make_unique<RE2>(pattern, quietOptions())});
    };
    add("aws-access-key", "AKIA[0-9A-Z]{16}");
    add("github-pat", "ghp_[A-Za-z0-9]{20,}");
    add("slack-token", "xox[baprs]-[A-Za-z0-9-]{10,}");
    add("private-key-block", "-----BEGIN (?:(?:RSA|EC|OPENSSH) )?PRIVATE KEY-----");
    add("api-key-assign", R"re((?i)(api[_-]?key|secret|token|passwd|password)\s*[:=]\s*['"][^'"]{12,}['"])re");
    return v;
  }();
  return r;
}

// Any rule anywhere in a text: a file in which this finds nothing has no finding on any line,
// so most files are passed over without splitting them into lines.
const RE2& anyRule() {
  static const RE2 re = [] {
    std::string all;
    for (const auto& r : rules()) all += (all.empty() ? "(?:" : "|(?:") + r.re->pattern() + ")";
    return RE2(all, quietOptions());
  }();
  return re;
}

const RE2& quotedRun() {
  static const RE2 re(R"re((['"])([^'"]{8,})(['"]))re", quietOptions());
  return re;
}

// Every match of re in s replaced: longer than 8 bytes by its first 4 bytes and "****",
// shorter ones by "****".
std::string maskMatches(const RE2& re, const std::string& s) {
  std::string out;
  re2::StringPiece input(s);
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - s.data());
    out.append(s, pos, start - pos);
    if (m.size() > 8) {
      out.append(m.data(), 4);
    }
    out += "****";
    pos = start + m.size();
    if (m.empty()) {  // no rule matches empty text; guard the loop all the same
      if (pos < s.size()) out.push_back(s[pos]);
      ++pos;
    }
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

void walkTree(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    if (r == ".git" || r.starts_with(".git/") || r.starts_with(".varnox")) continue;
    std::string full = dir + "/" + n;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkTree(full, r, out);
      continue;
    }
    if (n.starts_with("._") || !S_ISREG(st.st_mode)) continue;
    out.push_back(std::move(r));
  }
}

}  // namespace

std::vector<std::string> scanFilesTolerant(const std::string& dir) {
  std::vector<std::string> out;
  walkTree(dir, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

std::string maskPreview(std::string_view line) {
  std::string s(TrimSpace(line));
  for (const auto& r : rules()) s = maskMatches(*r.re, s);
  RE2::GlobalReplace(&s, quotedRun(), "\\1****\\3");
  if (s.size() > 40) s = s.substr(0, 20) + "…" + s.substr(s.size() - 8);
  return s;
}

void scanFile(const std::string& reportPath, const std::string& readPath, std::vector<Finding>& out) {
  struct stat st {};
  if (stat(readPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSecretScanMaxFile) return;
  auto data = safewalk::ReadFile(readPath, safewalk::kDefaultReadTimeout, kSecretScanMaxFile);
  if (!data) return;
  std::string_view text = *data;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), anyRule())) return;
  int lineNo = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lineNo;
    if (line.size() > kSecretScanMaxLine) return;
    if (line.find('\0') != std::string_view::npos) return;
    re2::StringPiece piece(line.data(), line.size());
    for (const auto& r : rules()) {
      if (RE2::PartialMatch(piece, *r.re)) out.push_back({reportPath, lineNo, r.name, maskPreview(line)});
    }
  }
}

Result<std::vector<Finding>> ScanPath(const std::string& path) {
  std::string resolved = fsutil::RealPath(path).value_or(path);
  std::vector<Finding> out;
  struct stat st {};
  if (stat(resolved.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    for (const auto& rel : scanFilesTolerant(resolved)) scanFile(rel, resolved + "/" + rel, out);
    return out;
  }
  scanFile(filepath::Base(resolved), resolved, out);
  return out;
}

}  // namespace varnox::vault
