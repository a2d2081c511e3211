// Stand-in for macOS /usr/bin/codesign on this Linux build. It keeps a real seal of a bundle,
// so a check that relies on "--verify --strict" passes only for a bundle signed here and
// unchanged since. Format and behaviour: src/platform/standin/CODESIGN.md.
//
//   codesign --sign - [--identifier ID] [--force] <bundle>   seal the bundle
//   codesign --verify [--strict] [-v...] <bundle>            check the seal
//   codesign -dv [--verbose=N] <bundle>                      describe it (stderr)
//
// VARNOX_STANDIN_CODESIGN_DELAY_MS makes every run wait first (a slow or hanging codesign).
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSealDir = "Contents/_CodeSignature";
constexpr const char* kSealFile = "Contents/_CodeSignature/CodeResources";
constexpr const char* kHeader = "varnox-standin-codesign 1";

int Die(const std::string& msg, int code = 1) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return code;
}

std::optional<std::string> ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::string> Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// What the seal covers: kind ("file" or "link"), digest or link target, per relative path.
struct Entry {
  std::string kind;
  std::string value;
};
using Seal = std::map<std::string, Entry>;

// Every file of the bundle except the seal itself, with its digest. Special files and
// names that the line format cannot hold make the bundle unsuitable.
std::optional<Seal> Measure(const fs::path& bundle, std::string* why) {
  Seal seal;
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, fs::directory_options::none, ec), end;
  if (ec) {
    *why = ec.message();
    return std::nullopt;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      *why = ec.message();
      return std::nullopt;
    }
    std::string rel = fs::relative(it->path(), bundle, ec).generic_string();
    if (ec) {
      *why = ec.message();
      return std::nullopt;
    }
    if (rel == kSealDir || rel.starts_with(std::string(kSealDir) + "/")) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (rel.find_first_of("\t\n\r") != std::string::npos) {
      *why = "unsupported file name: " + rel;
      return std::nullopt;
    }
    auto st = it->symlink_status(ec);
    if (ec) {
      *why = ec.message();
      return std::nullopt;
    }
    if (fs::is_symlink(st)) {
      seal[rel] = {"link", fs::read_symlink(it->path(), ec).string()};
    } else if (fs::is_regular_file(st)) {
      auto data = ReadAll(it->path());
      if (!data) {
        *why = "cannot read " + rel;
        return std::nullopt;
      }
      auto sum = Sha256Hex(*data);
      if (!sum) {
        *why = "digest failed";
        return std::nullopt;
      }
      seal[rel] = {"file", *sum};
    } else if (!fs::is_directory(st)) {
      *why = "unsupported file type: " + rel;
      return std::nullopt;
    }
  }
  return seal;
}

// CFBundleIdentifier from Contents/Info.plist (XML form): the <string> after its <key>.
std::optional<std::string> PlistIdentifier(const fs::path& bundle) {
  auto text = ReadAll(bundle / "Contents/Info.plist");
  if (!text) return std::nullopt;
  const std::string key = "<key>CFBundleIdentifier</key>";
  size_t k = text->find(key);
  if (k == std::string::npos) return std::nullopt;
  size_t s = text->find("<string>", k + key.size());
  if (s == std::string::npos) return std::nullopt;
  // Only blanks may stand between the key and its value.
  for (size_t i = k + key.size(); i < s; ++i)
    if (!std::isspace(static_cast<unsigned char>((*text)[i]))) return std::nullopt;
  s += 8;
  size_t e = text->find("</string>", s);
  if (e == std::string::npos) return std::nullopt;
  std::string id = text->substr(s, e - s);
  if (id.empty() || id.find_first_of("\t\n\r") != std::string::npos) return std::nullopt;
  return id;
}

struct Stored {
  std::string identifier;
  Seal seal;
};

std::optional<Stored> LoadSeal(const fs::path& bundle) {
  auto text = ReadAll(bundle / kSealFile);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return std::nullopt;
  Stored st;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.starts_with("identifier\t")) {
      st.identifier = line.substr(11);
      continue;
    }
    size_t a = line.find('\t');
    size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) return std::nullopt;
    std::string kind = line.substr(0, a);
    if (kind != "file" && kind != "link") return std::nullopt;
    st.seal[line.substr(b + 1)] = {kind, line.substr(a + 1, b - a - 1)};
  }
  if (st.identifier.empty()) return std::nullopt;
  return st;
}

bool LooksLikeBundle(const fs::path& bundle) {
  std::error_code ec;
  return fs::is_directory(bundle / "Contents", ec);
}

int Sign(const fs::path& bundle, std::optional<std::string> identifier, bool force) {
  if (!LooksLikeBundle(bundle)) return Die(bundle.string() + ": bundle format unrecognized, invalid, or unsuitable");
  if (!force && LoadSeal(bundle)) return Die(bundle.string() + ": is already signed");
  if (!identifier) identifier = PlistIdentifier(bundle);
  if (!identifier)
    return Die(bundle.string() + ": bundle format unrecognized, invalid, or unsuitable (no CFBundleIdentifier)");
  std::string why;
  auto seal = Measure(bundle, &why);
  if (!seal) return Die(bundle.string() + ": " + why);
  std::string out = std::string(kHeader) + "\nidentifier\t" + *identifier + "\n";
  for (const auto& [rel, e] : *seal) out += e.kind + "\t" + e.value + "\t" + rel + "\n";
  std::error_code ec;
  fs::create_directories(bundle / kSealDir, ec);
  if (ec) return Die(bundle.string() + ": " + ec.message());
  fs::path tmp = bundle / (std::string(kSealFile) + ".tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out;
    f.flush();
    if (!f) return Die(bundle.string() + ": cannot write signature");
  }
  ::chmod(tmp.c_str(), 0644);
  fs::rename(tmp, bundle / kSealFile, ec);
  if (ec) return Die(bundle.string() + ": " + ec.message());
  std::fprintf(stderr, "%s: signed app bundle with generic [%s]\n", bundle.c_str(), identifier->c_str());
  return 0;
}

int Verify(const fs::path& bundle, int verbose) {
  if (!LooksLikeBundle(bundle)) return Die(bundle.string() + ": No such file or directory");
  auto stored = LoadSeal(bundle);
  if (!stored) return Die(bundle.string() + ": code object is not signed at all");
  std::string why;
  auto now = Measure(bundle, &why);
  if (!now) return Die(bundle.string() + ": " + why);
  std::vector<std::string> problems;
  for (const auto& [rel, e] : stored->seal) {
    auto it = now->find(rel);
    if (it == now->end())
      problems.push_back("file missing: " + (bundle / rel).string());
    else if (it->second.kind != e.kind || it->second.value != e.value)
      problems.push_back("file modified: " + (bundle / rel).string());
  }
  for (const auto& [rel, e] : *now)
    if (!stored->seal.count(rel)) problems.push_back("file added: " + (bundle / rel).string());
  if (!problems.empty()) {
    std::fprintf(stderr, "%s: a sealed resource is missing or invalid\n", bundle.c_str());
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    return 1;
  }
  if (verbose > 0) {
    std::fprintf(stderr, "%s: valid on disk\n", bundle.c_str());
    std::fprintf(stderr, "%s: satisfies its Designated Requirement\n", bundle.c_str());
  }
  return 0;
}

int Display(const fs::path& bundle) {
  if (!LooksLikeBundle(bundle)) return Die(bundle.string() + ": No such file or directory");
  auto stored = LoadSeal(bundle);
  if (!stored) return Die(bundle.string() + ": code object is not signed at all");
  std::string exe;
  for (const auto& [rel, e] : stored->seal)
    if (rel.starts_with("Contents/MacOS/")) {
      exe = (bundle / rel).string();
      break;
    }
  std::fprintf(stderr, "Executable=%s\n", exe.c_str());
  std::fprintf(stderr, "Identifier=%s\n", stored->identifier.c_str());
  std::fprintf(stderr, "Format=app bundle with generic\n");
  std::fprintf(stderr, "CodeDirectory v=20400 flags=0x2(adhoc) hashes=%zu+0 location=embedded\n", stored->seal.size());
  std::fprintf(stderr, "Signature=adhoc\n");
  std::fprintf(stderr, "Sealed Resources version=2 files=%zu\n", stored->seal.size());
  return 0;
}

void MaybeDelay() {
  std::string v = varnox::settings::Value(varnox::settings::kStandinCodesignDelayMS);
  if (v.empty()) return;
  long ms = std::strtol(v.c_str(), nullptr, 10);
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
  MaybeDelay();
  bool sign = false, verify = false, display = false, force = false;
  int verbose = 0;
  std::optional<std::string> identifier;
  std::vector<std::string> targets;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sign" || a == "-s") {
      if (++i >= argc) return Die("codesign: --sign needs an identity", 2);
      if (std::string(argv[i]) != "-") return Die("codesign: only ad-hoc signing (\"-\") is available", 2);
      sign = true;
    } else if (a == "--identifier" || a == "-i") {
      if (++i >= argc) return Die("codesign: --identifier needs a value", 2);
      identifier = argv[i];
    } else if (a == "--verify") {
      verify = true;
    } else if (a == "--display") {
      display = true;
    } else if (a == "--force") {
      force = true;
    } else if (a == "--strict" || a == "--deep") {
      // Strict is how this stand-in always verifies: any added, changed or missing file fails.
    } else if (a.starts_with("--verbose")) {
      verbose = a.size() > 10 && a[9] == '=' ? std::atoi(a.c_str() + 10) : verbose + 1;
    } else if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      for (char c : a.substr(1)) {
        if (c == 'd')
          display = true;
        else if (c == 'v')
          verbose++;
        else if (c == 'f')
          force = true;
        else
          return Die(std::string("codesign: unknown option -") + c, 2);
      }
    } else if (a.starts_with("--")) {
      return Die("codesign: unknown option " + a, 2);
    } else {
      targets.push_back(a);
    }
  }
  // As with the real tool, -v without another operation means verify.
  if (!sign && !display && verbose > 0) verify = true;
  if (targets.size() != 1 || (int(sign) + int(verify) + int(display)) != 1)
    return Die("Usage: codesign --sign - <bundle> | --verify [--strict] <bundle> | -dv <bundle>", 2);
  fs::path bundle = targets[0];
  while (bundle.string().size() > 1 && bundle.string().back() == '/')
    bundle = bundle.string().substr(0, bundle.string().size() - 1);
  if (sign) return Sign(bundle, identifier, force);
  if (verify) return Verify(bundle, verbose);
  return Display(bundle);
}
