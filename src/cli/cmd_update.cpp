// `update keygen|sign-feed|verify-feed|make-feed`: the release publisher's tool for the
// signed release feed. It works on any machine and never touches the home.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "cli/commands.h"
#include "update/update.h"

namespace varnox::cli {
namespace {

// The word after the flag's first occurrence; empty when absent or when that occurrence is
// the last word.
std::string FlagValue(const Words& words, std::string_view flag) {
  auto it = std::find(words.begin() + 1, words.end(), flag);
  if (it == words.end() || it + 1 == words.end()) return "";
  return *(it + 1);
}

bool HasFlag(const Words& words, std::string_view flag) {
  return std::find(words.begin() + 1, words.end(), flag) != words.end();
}

// Written in place: created 0644, or truncated.
Status WriteInPlace(const std::string& path, std::string_view data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail(fsutil::PathError("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Fail(fsutil::PathError("close", path, errno));
  return Ok();
}

// A base-10 signed 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Status Keygen(const Words& words) {
  std::string dir = FlagValue(words, "--dir");
  if (dir.empty()) return Fail("update keygen: 需要 --dir");
  auto pub = update::Keygen(dir, HasFlag(words, "--force"));
  if (!pub) return Fail(pub.error());
  Fprintf(stdout, "update keygen OK\n  key: %s/update.key（0600，务必离线备份）\n  pub: %s\n  pub_hex: %s\n", dir,
          dir + "/update.pub", *pub);
  return Ok();
}

Status SignFeed(const Words& words) {
  std::string feed = FlagValue(words, "--feed"), key = FlagValue(words, "--key"), out = FlagValue(words, "--out");
  if (feed.empty() || key.empty() || out.empty()) return Fail("update sign-feed: 需要 --feed/--key/--out");
  auto data = fsutil::ReadFile(feed);
  if (!data) return Fail(data.error());
  if (auto f = update::Parse(*data); !f) return Fail(f.error());
  auto priv = update::LoadPrivateKey(key);
  if (!priv) return Fail(priv.error());
  auto sig = update::Sign(*priv, *data);
  if (!sig) return Fail(sig.error());
  if (auto st = WriteInPlace(out, *sig + "\n"); !st) return st;
  Fprintf(stdout, "update sign-feed OK: %s\n", out);
  return Ok();
}

Status VerifyFeed(const Words& words) {
  std::string feed = FlagValue(words, "--feed"), sig = FlagValue(words, "--sig"), pub = FlagValue(words, "--pub");
  if (feed.empty() || sig.empty() || pub.empty()) return Fail("update verify-feed: 需要 --feed/--sig/--pub");
  auto data = fsutil::ReadFile(feed);
  if (!data) return Fail(data.error());
  auto sig_text = fsutil::ReadFile(sig);
  if (!sig_text) return Fail(sig_text.error());
  // A readable file holds the key; otherwise the word is the key's hex itself.
  std::string pub_text = pub;
  if (auto file = fsutil::ReadFile(pub)) pub_text = std::string(TrimSpace(*file));
  if (auto st = update::Verify(pub_text, *data, *sig_text); !st) return st;
  auto f = update::Parse(*data);
  if (!f) return Fail(f.error());
  Fprintf(stdout, "feed_ok version=%s min_version=%s size=%d\n", f->Version, f->MinVersion, f->Size);
  return Ok();
}

Status MakeFeed(const Words& words) {
  std::string version = FlagValue(words, "--version"), url = FlagValue(words, "--url"),
              sha = FlagValue(words, "--sha256"), size_word = FlagValue(words, "--size"),
              out = FlagValue(words, "--out");
  if (version.empty() || url.empty() || sha.empty() || size_word.empty() || out.empty())
    return Fail("update make-feed: 需要 --version/--url/--sha256/--size/--out（--min-version 可选）");
  auto size = ParseInt64(size_word);
  if (!size || *size <= 0) return Fail(Sprintf("update make-feed: --size 非法: %q", size_word));
  auto data = update::NewFeed(version, FlagValue(words, "--min-version"), url, sha, *size, FlagValue(words, "--notes"));
  if (!data) return Fail(data.error());
  if (auto st = WriteInPlace(out, *data); !st) return st;
  Fprintf(stdout, "update make-feed OK: %s\n", out);
  return Ok();
}

}  // namespace

Status cmdUpdate(const Words& words) {
  if (words.empty())
    return Fail(
        "usage: varnox update keygen|sign-feed|verify-feed|make-feed\n"
        "  keygen --dir <dir> [--force]\n"
        "  sign-feed --feed <json> --key <update.key> --out <sig>\n"
        "  verify-feed --feed <json> --sig <sig> --pub <hex|file>\n"
        "  make-feed --version <v> --min-version <v> --url <zip-url> --sha256 <hex> --size <n> [--notes <text>] --out "
        "<json>");
  const std::string& sub = words[0];
  if (sub == "keygen") return Keygen(words);
  if (sub == "sign-feed") return SignFeed(words);
  if (sub == "verify-feed") return VerifyFeed(words);
  if (sub == "make-feed") return MakeFeed(words);
  return Fail(Sprintf("update: 未知子命令 %s", sub));
}

}  // namespace varnox::cli
