#include "vault/session/quarantine_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "audit/audit.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/json_fields.h"
#include "base/strfmt.h"
#include "vault/home/osfs_internal.h"
#include "vxve1/vxve1.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kMagic = "VXVE1";

TimePoint FromTimespec(const struct timespec& ts) {
  return TimePoint(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Reads the open descriptor to its end, refusing to go past limit bytes (*over is set).
Result<std::string> ReadAll(int fd, const std::string& path, int64_t limit, bool* over) {
  std::string out;
  char buf[1 << 16];
  *over = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fsutil::PathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, size_t(n));
    if (int64_t(out.size()) > limit) {
      *over = true;
      return out;
    }
  }
}

Result<std::string> ReadFileWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  bool over = false;
  auto data = ReadAll(fd, path, INT64_MAX, &over);
  close(fd);
  return data;
}

Error NotRegular(const std::string& path) { return Error(Sprintf("不是普通文件：%s", path)); }
Error TooLarge(const std::string& path) {
  return Error(Sprintf("超过隔离上限 %dMB，不动原件：%s", kQuarantineMaxBytes >> 20, path));
}

// Writes data to dir/<name>.tmp (0600), syncs it and renames it to dir/<name>; the temporary
// file is removed on failure.
Status WriteContainer(const std::string& dir, const std::string& name, std::string_view data) {
  std::string final_path = filepath::Join({dir, name});
  std::string tmp = final_path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::PathError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    close(fd);
    unlink(tmp.c_str());
    return Fail(fsutil::PathError(op, tmp, err));
  };
  if (fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    done += size_t(n);
  }
  if (fsync(fd) != 0) return fail("sync", errno);
  if (close(fd) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Fail(fsutil::PathError("close", tmp, e));
  }
  if (rename(tmp.c_str(), final_path.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return Fail(fsutil::PathError("rename", tmp, e));
  }
  // The container must be durable before the plaintext it replaces goes.
  osfs::SyncDir(dir);
  return Ok();
}

}  // namespace

Json QHeaderJson(const QHeader& h) {
  Json j = Json::object();
  j["id"] = h.ID;
  j["orig_path"] = h.OrigPath;
  j["size"] = h.Size;
  j["sha256"] = h.SHA256;
  j["mtime"] = RFC3339NanoLocal(h.ModTime);
  j["quarantined_at"] = RFC3339NanoUTC(h.QuarantinedAt);
  j["reason"] = h.Reason;
  if (!h.Project.empty()) j["project"] = h.Project;
  if (!h.Batch.empty()) j["batch"] = h.Batch;
  return j;
}

Result<QHeader> QHeaderFromJson(const Json& j) {
  if (!j.is_object()) return Fail("容器头不是 JSON 对象");
  QHeader h;
  FieldReader f(j, [](const FieldFault& f) {
    if (f.kind == FieldFault::Kind::kTime) return Error(Sprintf("容器头字段 %s 不是 RFC 3339 时间: %q", f.key, f.text));
    return Error(Sprintf(f.expected == "integer" ? "容器头字段 %s 不是整数" : "容器头字段 %s 不是字符串", f.key));
  });
  f.Read("id", h.ID)
      .Read("orig_path", h.OrigPath)
      .Read("sha256", h.SHA256)
      .Read("reason", h.Reason)
      .Read("project", h.Project)
      .Read("batch", h.Batch)
      .Integer("size", h.Size)
      .Time("mtime", h.ModTime)
      .Time("quarantined_at", h.QuarantinedAt);
  if (!f.ok()) return Fail(f.error());
  return h;
}

Json QEntryJson(const QEntry& e) {
  Json j = Json::object();
  j["container"] = e.Container;
  Json header = QHeaderJson(e.Header);
  for (auto& [k, v] : header.items()) j[k] = v;
  return j;
}

std::string newQID() {
  unsigned char raw[8];
  if (getentropy(raw, sizeof raw) == 0)
    return "q" + HexEncode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  return "q" + std::to_string(Now().time_since_epoch().count());
}

Status sealQuarantineFileAs(const std::string& dir, const std::string& path, const std::string& origPath,
                            const std::string& reason, const std::string& project, QHeader& hdr) {
  // 1. Status without following a link; only a regular file of at most 512 MiB.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Fail(fsutil::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  if (int64_t(st.st_size) > kQuarantineMaxBytes) return Fail(TooLarge(path));

  // 2. Read it through a descriptor that is the same regular file (no link, no swap since).
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Fail(NotRegular(path));
    return Fail(fsutil::PathError("open", path, errno));
  }
  struct stat fst;
  if (fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) {
    close(fd);
    return Fail(NotRegular(path));
  }
  bool over = false;
  auto content = ReadAll(fd, path, kQuarantineMaxBytes, &over);
  close(fd);
  if (!content) return Fail(content.error());
  if (over) return Fail(TooLarge(path));
  std::string sum = audit::SHA256Hex(*content);

  // 3. The header, handed back on every way out from here.
  hdr = QHeader{.ID = newQID(),
                .OrigPath = origPath.empty() ? path : origPath,
                .Size = int64_t(content->size()),
                .SHA256 = sum,
                .ModTime = FromTimespec(fst.st_mtim),
                .QuarantinedAt = Now(),
                .Reason = reason,
                .Project = project,
                .Batch = filepath::Base(dir)};

  // 4. Length, header, content, sealed as one vxve1 container.
  std::string head = JsonCompact(QHeaderJson(hdr));
  std::string plain;
  plain.reserve(4 + head.size() + content->size());
  uint32_t n = uint32_t(head.size());
  plain.push_back(char(n >> 24));
  plain.push_back(char(n >> 16));
  plain.push_back(char(n >> 8));
  plain.push_back(char(n));
  plain += head;
  plain += *content;
  auto sealed = vxve1::Seal(plain);
  std::fill(plain.begin(), plain.end(), '\0');
  if (!sealed) return Fail(Errorf("隔离加密失败（保留原件）：%w", sealed.error()));

  // 5. Written under a temporary name, then renamed.
  if (auto s = fsutil::MkdirAll(dir, 0700); !s) return s;
  std::string name = hdr.ID + std::string(kContainerExt);
  if (auto s = WriteContainer(dir, name, *sealed); !s) return s;

  // 6. Read back and compared before the original may go.
  std::string container = filepath::Join({dir, name});
  QHeader back;
  auto opened = OpenQuarantineFile(container, back);
  std::optional<Error> bad;
  if (!opened)
    bad = opened.error();
  else if (back.SHA256 != sum || *opened != *content)
    bad = Error("回读校验不一致");
  if (bad) {
    unlink(container.c_str());
    return Fail(Errorf("隔离容器回读校验失败（保留原件）：%w", *bad));
  }

  // 7. Only now the plaintext goes.
  if (unlink(path.c_str()) != 0)
    return Fail(Errorf("容器已写好但原件删不掉（%v）：%s", fsutil::PathError("remove", path, errno), path));
  return Ok();
}

Result<std::string> OpenQuarantineFile(const std::string& path, QHeader& hdr) {
  auto data = ReadFileWhole(path);
  if (!data) return Fail(data.error());
  if (data->size() < kMagic.size() + 2 || !std::string_view(*data).starts_with(kMagic))
    return Fail(Sprintf("不是 VXVE1 容器：%s", path));
  auto plain = vxve1::Open(*data);
  if (!plain) return Fail(plain.error());
  if (plain->size() < 4) return Fail("容器头不完整");
  const auto* b = reinterpret_cast<const unsigned char*>(plain->data());
  uint64_t len = (uint64_t(b[0]) << 24) | (uint64_t(b[1]) << 16) | (uint64_t(b[2]) << 8) | uint64_t(b[3]);
  if (len > plain->size() - 4) return Fail("容器头长度越界");
  auto head = ParseJson(std::string_view(*plain).substr(4, len), "");
  if (!head) return Fail(head.error());
  auto h = QHeaderFromJson(*head);
  if (!h) return Fail(h.error());
  hdr = std::move(*h);
  plain->erase(0, 4 + len);
  return std::move(*plain);
}

}  // namespace varnox::vault
