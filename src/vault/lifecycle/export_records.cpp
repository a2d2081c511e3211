#include "vault/lifecycle/export_records.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"
#include "base/json.h"
#include "vault/home/osfs_internal.h"

namespace varnox::vault {
namespace {

std::string Encode(const std::vector<ExportRecord>& recs, bool wasMissing) {
  if (recs.empty()) return wasMissing ? "null" : "[]";
  Json arr = Json::array();
  for (const auto& r : recs) {
    Json j = Json::object();
    j["project"] = r.Project;
    j["dest"] = r.Dest;
    if (r.Files.empty()) {
      j["files"] = Json();
    } else {
      Json files = Json::array();
      for (const auto& f : r.Files) files.push_back(f);
      j["files"] = std::move(files);
    }
    j["ts"] = RFC3339UTC(r.TS);
    arr.push_back(std::move(j));
  }
  return JsonRecord(arr);
}

// Written in place (records are not state files): created 0600, truncated otherwise.
Status WriteInPlace(const Paths& paths, const std::string& text) {
  if (auto st = fsutil::MkdirAll(paths.Control, 0700); !st) return st;
  const std::string path = paths.exportsPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fsutil::PathError("open", path, errno));
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(fsutil::PathError("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(fsutil::PathError("close", path, errno));
  return Ok();
}

std::vector<ExportRecord> Load(const Paths& paths, bool* missing) {
  std::vector<ExportRecord> out;
  auto text = fsutil::ReadFile(paths.exportsPath());
  if (missing) *missing = !text;
  if (!text) return out;
  auto j = ParseJson(*text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) return {};
    ExportRecord r;
    if (auto it = e.find("project"); it != e.end() && it->is_string()) r.Project = it->get<std::string>();
    if (auto it = e.find("dest"); it != e.end() && it->is_string()) r.Dest = it->get<std::string>();
    if (auto it = e.find("files"); it != e.end() && it->is_array())
      for (const auto& f : *it)
        if (f.is_string()) r.Files.push_back(f.get<std::string>());
    if (auto it = e.find("ts"); it != e.end() && it->is_string())
      if (auto t = ParseRFC3339(it->get<std::string>())) r.TS = *t;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Status RecordExport(const Paths& paths, const std::string& project, const std::string& dest,
                    const std::vector<std::string>& files) {
  auto recs = Load(paths, nullptr);
  recs.push_back(ExportRecord{.Project = project,
                              .Dest = dest,
                              .Files = files,
                              .TS = TimePoint(std::chrono::floor<std::chrono::seconds>(Now()))});
  return WriteInPlace(paths, Encode(recs, false));
}

std::vector<ExportRecord> LoadExportRecords(const Paths& paths) { return Load(paths, nullptr); }

void RemoveExportRecord(const Paths& paths, const std::string& dest) {
  bool missing = false;
  auto recs = Load(paths, &missing);
  std::erase_if(recs, [&](const ExportRecord& r) { return r.Dest == dest; });
  (void)WriteInPlace(paths, Encode(recs, missing));
}

}  // namespace varnox::vault
