// The anchor beside each stream: first and last chained hash, line count and size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "atomicfile/atomicfile.h"
#include "audit/internal.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/timefmt.h"

namespace varnox::audit {
namespace {

std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

Result<Anchor> DecodeAnchor(const std::string& text) {
  auto j = ParseJson(text, "audit: 锚点无法解析：");
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("audit: 锚点无法解析：不是 JSON 对象"));
  Anchor a;
  auto text_field = [&](const char* key, std::string* out) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  auto int_field = [&](const char* key, int64_t* out) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    *out = it->get<int64_t>();
    return true;
  };
  if (!text_field("first_hash", &a.first_hash) || !int_field("lines", &a.lines) ||
      !text_field("last_hash", &a.last_hash) || !int_field("size", &a.size) || !text_field("updated_at", &a.updated_at))
    return Fail(Error("audit: 锚点无法解析：字段类型错误"));
  return a;
}

}  // namespace

std::string AnchorPath(const std::string& stream_path) {
  constexpr std::string_view kExt = ".jsonl";
  if (stream_path.ends_with(kExt)) return stream_path.substr(0, stream_path.size() - kExt.size()) + ".anchor";
  return stream_path + ".anchor";
}

Result<std::optional<Anchor>> ReadAnchor(const std::string& stream_path) {
  std::string path = AnchorPath(stream_path);
  int err = 0;
  auto read = fsutil::ReadFile(path, &err);
  if (!read) {
    if (err == ENOENT) return std::optional<Anchor>();
    return Fail(read.error());
  }
  const std::string& text = *read;
  auto a = DecodeAnchor(text);
  if (!a) return Fail(a.error());
  return std::optional<Anchor>(std::move(*a));
}

Result<StreamScan> scanStream(const std::string& stream_path) {
  int fd = open(stream_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fsutil::PathError("open", stream_path, errno));
  LineReader reader(fd);
  StreamScan scan;
  std::string line;
  for (;;) {
    auto s = reader.Next(&line);
    if (s == LineReader::Status::kEnd) break;
    if (s != LineReader::Status::kLine) {
      close(fd);
      if (s == LineReader::Status::kTooLong)
        return Fail(Error(Sprintf("audit: %s 第 %d 行超过 8 MiB", stream_path, scan.lines + 1)));
      return Fail(Error(Sprintf("read %s: 读取失败", stream_path)));
    }
    ++scan.lines;
    if (auto h = HashOfLine(line); !h.empty()) {
      if (scan.first.empty()) scan.first = h;
      scan.last = std::move(h);
    }
  }
  close(fd);
  return scan;
}

Status writeAnchor(const std::string& anchor_path, const std::string& first, int64_t lines, const std::string& last,
                   int64_t size) {
  Json j = Json::object();
  j["first_hash"] = first;
  j["lines"] = lines;
  j["last_hash"] = last;
  if (size != 0) j["size"] = size;
  j["updated_at"] = RFC3339UTC(Now());
  // A unique temporary name per writer: concurrent refreshes never share one file.
  return atomicfile::WriteFile(anchor_path, JsonRecord(j), 0600);
}

Status RefreshAnchor(const std::string& stream_path) {
  auto scan = scanStream(stream_path);
  if (!scan) return Fail(scan.error());
  if (scan->first.empty()) return Ok();
  if (auto stored = ReadAnchor(stream_path); stored && *stored) {
    int64_t grown = scan->lines - (*stored)->lines;
    if ((*stored)->first_hash == scan->first && grown >= 0 && grown <= 15) return Ok();
  }
  return writeAnchor(AnchorPath(stream_path), scan->first, scan->lines, scan->last, FileSize(stream_path).value_or(0));
}

Status refreshAnchorAfterAppend(const std::string& stream_path, const std::string& hash, int64_t n, int64_t lines) {
  auto stored = ReadAnchor(stream_path);
  if (!stored || !*stored || (*stored)->first_hash.empty() || (*stored)->size < 1) return RefreshAnchor(stream_path);
  const Anchor& a = **stored;
  auto size = FileSize(stream_path);
  if (size && *size == a.size + n)
    return writeAnchor(AnchorPath(stream_path), a.first_hash, a.lines + lines, hash, *size);
  return Fail(Error("audit: 锚点前后大小不符，保留旧锚点不刷新（疑似外部改写/截断）"));
}

AnchorCheck VerifyAnchor(const std::string& stream_path) {
  auto stored = ReadAnchor(stream_path);
  if (!stored || !*stored || (*stored)->first_hash.empty()) return {};
  const Anchor& a = **stored;
  auto scan = scanStream(stream_path);
  if (!scan) return {};
  if (scan->first.empty()) return {true, false, "文件已无上链行，但锚点记录过链头"};
  if (scan->first != a.first_hash) return {true, true, "链头与锚点不符：头部被截断或整条链被替换"};
  if (a.lines > 0 && scan->lines < a.lines)
    return {true, true, Sprintf("行数少于锚点记录（曾 %d 行，现 %d 行）", a.lines, scan->lines)};
  if (!a.last_hash.empty() && a.last_hash != scan->last)
    return {true, false, "链尾与锚点不符：尾部被改写，或存在未入锚点的外部追加"};
  if (a.size > 0) {
    if (auto size = FileSize(stream_path); size && *size != a.size)
      return {true, false, Sprintf("文件大小与锚点不符（曾 %d 字节，现 %d 字节）", a.size, *size)};
  }
  return {};
}

}  // namespace varnox::audit
