// Appending to and verifying a hash-chained stream.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <optional>

#include "atomicfile/atomicfile.h"
#include "audit/internal.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "base/strfmt.h"

namespace varnox::audit {
namespace {

bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The record as a verifier sees it: every number a 64-bit float.
Json Generic(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return Json(static_cast<double>(v.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return Json(static_cast<double>(v.get<uint64_t>()));
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& item : v) out.push_back(Generic(item));
      return out;
    }
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Generic(it.value());
      return out;
    }
    default:
      return v;
  }
}

Json ParseLine(std::string_view line) { return Json::parse(line, nullptr, false); }

std::string TextOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fsutil::PathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

// Opens the stream (created 0600, a group- or world-readable one tightened) and locks it
// exclusively; dropping the lock closes it.
Result<FileLock> lockStream(const std::string& path) {
  auto lock = FileLock::Take(path);
  if (!lock) return Fail(lock.error());
  struct stat st;
  if (fstat(lock->fd(), &st) == 0 && (st.st_mode & 077) != 0) fchmod(lock->fd(), 0600);
  return lock;
}

}  // namespace

std::string HashOfLine(std::string_view line) {
  Json v = ParseLine(line);
  if (!v.is_object()) return "";
  return TextOf(v, "hash");
}

namespace {

// The hash of the last chained line among the lines of window, a piece of the stream's end
// (its first line cut short, and so passed over, when the window starts mid-stream).
std::string lastHashIn(std::string_view rest, bool cut) {
  if (cut) {
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // The last chained piece wins, so search from the end.
  size_t end = rest.size();
  for (;;) {
    size_t start = end == 0 ? std::string_view::npos : rest.rfind('\n', end - 1);
    size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (auto h = HashOfLine(rest.substr(from, end - from)); !h.empty()) return h;
    if (start == std::string_view::npos) break;
    end = start;
  }
  return "";
}

// The last want bytes of a stream of size bytes (fewer when the read comes short); nothing
// when the read fails.
std::optional<std::string> readTail(int fd, size_t size, size_t want) {
  std::string window;
  bool failed = false;
  window.resize_and_overwrite(want, [&](char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd, buf + got, n - got, static_cast<off_t>(size - n + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        failed = true;
        return size_t{0};
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  });
  if (failed) return std::nullopt;
  return window;
}

// What an append reads first: the last chained line is nearly always in it. Every whole line
// of it is a whole line of the full window too, so a hash found here is the one found there.
constexpr size_t kShortTail = 4096;

}  // namespace

std::string tailHash(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size == 0) return "";
  auto size = static_cast<size_t>(st.st_size);
  if (size > kShortTail && kShortTail < kTailWindow) {
    auto shortTail = readTail(fd, size, kShortTail);
    if (shortTail && shortTail->size() == kShortTail)
      if (auto h = lastHashIn(*shortTail, true); !h.empty()) return h;
  }
  auto window = readTail(fd, size, std::min(size, kTailWindow));
  if (!window) return "";
  if (auto h = lastHashIn(*window, size > kTailWindow); !h.empty()) return h;
  if (size <= kTailWindow) return "";

  // The window held no chained line: search the whole stream.
  if (lseek(fd, 0, SEEK_SET) < 0) return "";
  LineReader reader(fd);
  std::string line, last;
  for (;;) {
    auto s = reader.Next(&line);
    if (s == LineReader::Status::kEnd) return last;
    if (s == LineReader::Status::kError) return "";
    if (s != LineReader::Status::kLine) continue;
    if (auto h = HashOfLine(line); !h.empty()) last = std::move(h);
  }
}

Status Append(const std::string& path, Json record) {
  std::vector<Json> one;
  one.push_back(std::move(record));
  return AppendBatch(path, std::move(one));
}

Status AppendBatch(const std::string& path, std::vector<Json> records) {
  if (records.empty()) return Ok();
  for (auto& record : records) {
    if (record.is_null()) record = Json::object();
    if (!record.is_object()) return Fail(Error("audit: 审计记录必须是 JSON 对象"));
  }
  auto parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    if (auto s = fsutil::MkdirAll(parent, 0700); !s) return s;
  }
  auto stream = lockStream(path);
  if (!stream) return Fail(stream.error());
  int fd = stream->fd();

  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return Fail(fsutil::PathError("seek", path, errno));
  std::string out;
  // An earlier failed write may have left a line without its newline: end it first so this
  // record is not glued onto it.
  if (end > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, end - 1) == 1 && last != '\n') out += '\n';
  }
  std::string prev = tailHash(fd);
  std::optional<Error> bad;  // a record that cannot be encoded is left out; the others go on
  int64_t written = 0;
  for (auto& record : records) {
    record.erase("hash");
    record["prev_hash"] = prev;
    auto hashed = canonicalHashed(record);
    if (!hashed) {
      if (!bad) bad = hashed.error();
      continue;
    }
    out += hashed->line;
    out += '\n';
    prev = std::move(hashed->hash);
    ++written;
  }
  if (written > 0) {
    if (auto s = WriteAll(fd, out, path); !s) return s;
    (void)refreshAnchorAfterAppend(path, prev, static_cast<int64_t>(out.size()), written);
  }
  if (bad) return Fail(*bad);
  return Ok();
}

ChainCheck VerifyChain(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  LineReader reader(fd);
  bool started = false;
  std::string previous, line;
  int64_t no = 0;
  auto broken = [&](const char* reason) {
    close(fd);
    return ChainCheck{true, no, reason};
  };
  for (;;) {
    auto s = reader.Next(&line);
    if (s == LineReader::Status::kEnd) break;
    ++no;
    if (s != LineReader::Status::kLine) {
      // Before the chain nothing is vouched for; after it, the rest cannot be checked.
      if (started) return broken(kReasonUnreadable);
      if (s == LineReader::Status::kError) break;
      continue;
    }
    Json v = ParseLine(line);
    if (!v.is_object()) {
      if (!started) continue;
      return broken(kReasonNotJSON);
    }
    if (!v.contains("prev_hash") || !v.contains("hash")) {
      if (!started) continue;
      return broken(kReasonNoHash);
    }
    std::string prev = TextOf(v, "prev_hash");
    std::string hash = TextOf(v, "hash");
    if (!IsHex64(hash)) return broken(kReasonHashFormat);
    if (started) {
      if (!prev.empty() && !IsHex64(prev)) return broken(kReasonPrevFormat);
      if (prev.empty() || prev != previous) return broken(kReasonPrevMismatch);
    }
    Json generic = Generic(v);
    generic.erase("hash");
    if (auto canon = CanonicalJSON(generic); canon && SHA256Hex(*canon) != hash) return broken(kReasonHashMismatch);
    started = true;
    previous = hash;
  }
  close(fd);
  return {};
}

bool HasChainLine(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  LineReader reader(fd);
  std::string line;
  bool found = false;
  for (;;) {
    auto s = reader.Next(&line);
    if (s == LineReader::Status::kEnd || s == LineReader::Status::kError) break;
    if (s != LineReader::Status::kLine) continue;  // an over-long line is skipped
    Json v = ParseLine(line);
    if (v.is_object() && v.contains("hash")) {
      found = true;
      break;
    }
  }
  close(fd);
  return found;
}

}  // namespace varnox::audit
