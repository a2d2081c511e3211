#include "agentconf/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "audit/audit.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "vxve1/vxve1.h"

namespace varnox::agentconf {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

Error kindError(const Adapter& a) { return Errorf("agentconf: %s 没有文件级端点可改（%s）", a.Name, a.Kind); }

}  // namespace

Json Status::ToJson() const {
  Json j = Json::object();
  j["adapter"] = Adapter;
  j["path"] = Path;
  j["kind"] = Kind;
  j["managed"] = Managed;
  j["backup_exists"] = Backup;
  j["config_absent"] = Absent;
  return j;
}

std::string Manager::backupPathFor(const std::string& relPath, const Adapter& a) const {
  if (BackupRoot.empty() || relPath.empty()) return "";
  return filepath::Join({BackupRoot, a.ID, filepath::Base(relPath)});
}

void Manager::audit(const std::string& event, Json fields) const {
  if (AuditPath.empty()) return;
  Json rec = Json::object();
  rec["event"] = event;
  rec["ts"] = RFC3339NanoUTC(Now());
  for (auto it = fields.begin(); it != fields.end(); ++it) rec[it.key()] = it.value();
  (void)audit::Append(AuditPath, std::move(rec));  // an audit failure never fails the takeover
}

Result<Manager::FileOutcome> Manager::applyFile(const std::string& relPath, const Writer& write, const Target& target,
                                                const Adapter& a) const {
  std::string path = filepath::Join({Home, relPath});
  int err = 0;
  std::optional<std::string> old;
  if (auto data = fsutil::ReadFile(path, &err)) {
    old = std::move(*data);
  } else if (err != ENOENT) {
    return Fail(Errorf("agentconf: 读 %s 失败: %w", path, data.error()));
  }
  auto next = write(old, target);
  if (!next) return Fail(next.error());
  FileOutcome out{false, backupPathFor(relPath, a)};
  if (old && *next == *old) return out;

  if (!out.slot.empty() && !exists(out.slot)) {
    if (auto ok = fsutil::MkdirAll(filepath::Dir(out.slot), 0700); !ok)
      return Fail(Errorf("agentconf: 建备份目录失败: %w", ok.error()));
    if (!old) {
      if (auto ok = atomicfile::WriteFile(out.slot + std::string(kAbsentSuffix), kAbsentMarker, 0600); !ok)
        return Fail(Errorf("agentconf: 写备份标记失败: %w", ok.error()));
    } else {
      // The slot may be the only copy of the user's vendor key once the file points at the
      // gateway: it is kept sealed under this installation's key.
      auto sealed = vxve1::Seal(*old);
      if (!sealed) return Fail(Errorf("agentconf: 封存备份失败: %w", sealed.error()));
      if (auto ok = atomicfile::WriteFile(out.slot, *sealed, 0600); !ok)
        return Fail(Errorf("agentconf: 写备份失败: %w", ok.error()));
    }
  }
  if (auto ok = atomicfile::WriteFile(path, *next, 0600); !ok)
    return Fail(Errorf("agentconf: 写配置失败: %w", ok.error()));
  out.written = true;
  return out;
}

Result<ApplyResult> Manager::Apply(const std::string& baseURL, const std::string& token, const std::string& model,
                                   const Adapter& a) const {
  if (!a.SupportsConfig()) return Fail(kindError(a));
  if (!a.Write) return Fail(Errorf("agentconf: %s 没有实现写入器", a.Name));
  if (TrimSpace(baseURL).empty()) return Fail("agentconf: 缺少网关地址");
  auto files = managedFiles(a);
  if (files.empty()) return Fail(Errorf("agentconf: %s 没有可写的配置文件", a.Name));

  // A backup that cannot be sealed must fail the takeover before any file changes: try the
  // installation key once when some existing file will need its first backup.
  for (const auto& f : files) {
    std::string slot = backupPathFor(f.RelPath, a);
    if (slot.empty() || exists(slot) || !exists(filepath::Join({Home, f.RelPath}))) continue;
    if (auto probe = vxve1::Seal(""); !probe) return Fail(Errorf("agentconf: 封存备份失败: %w", probe.error()));
    break;
  }

  ApplyResult res;
  res.Agent = a.ID;
  res.Path = filepath::Join({Home, files.front().RelPath});
  Target target{baseURL, token, model};
  for (const auto& f : files) {
    auto r = applyFile(f.RelPath, f.Write, target, a);
    if (!r) return Fail(r.error());
    if (r->written) res.Changed = true;
    if (!r->slot.empty()) {
      res.Backups.push_back(r->slot);
      if (res.Backup.empty()) res.Backup = r->slot;
    }
  }
  res.Message = res.Changed ? Sprintf("已写入 %s", res.Path) : "配置已指向网关，无需改动";
  Json fields = Json::object();
  fields["agent"] = a.ID;
  fields["path"] = res.Path;
  fields["backup"] = res.Backup;
  fields["backups"] = res.Backups;
  audit("agent-config-apply", std::move(fields));
  return res;
}

Result<ApplyResult> Manager::Revert(const Adapter& a) const {
  if (!a.SupportsConfig()) return Fail(kindError(a));
  auto files = managedFiles(a);
  if (files.empty()) return Fail(Errorf("agentconf: %s 没有可写的配置文件", a.Name));
  ApplyResult res;
  res.Agent = a.ID;
  res.Path = filepath::Join({Home, files.front().RelPath});
  int reverted = 0;
  for (const auto& f : files) {
    std::string slot = backupPathFor(f.RelPath, a);
    if (slot.empty()) continue;
    std::string marker = slot + std::string(kAbsentSuffix);
    std::string path = filepath::Join({Home, f.RelPath});
    bool hasSlot = exists(slot), hasMarker = exists(marker);
    if (hasMarker) {
      if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return Fail(Errorf("agentconf: 删除配置失败: %w", fsutil::PathError("remove", path, errno)));
      (void)unlink(marker.c_str());
      (void)unlink(slot.c_str());
    } else if (hasSlot) {
      auto data = fsutil::ReadFile(slot);
      if (!data) return Fail(Errorf("agentconf: 读备份失败: %w", data.error()));
      // Slots are sealed; one written in the clear by an earlier version still restores.
      auto plain = vxve1::OpenOrPlain(*data);
      if (!plain) return Fail(Errorf("agentconf: 读备份失败: %w", plain.error()));
      if (auto ok = atomicfile::WriteFile(path, *plain, 0600); !ok)
        return Fail(Errorf("agentconf: 还原配置失败: %w", ok.error()));
      (void)unlink(slot.c_str());
    } else {
      continue;
    }
    res.Backups.push_back(slot);
    ++reverted;
  }
  if (reverted == 0) return Fail(Errorf("agentconf: 没有可还原的备份（%s 未被接管过）", a.Name));
  res.Changed = true;
  res.Message = Sprintf("已还原 %s", res.Path);
  Json fields = Json::object();
  fields["agent"] = a.ID;
  fields["path"] = res.Path;
  audit("agent-config-revert", std::move(fields));
  return res;
}

Result<agentconf::Status> Manager::Status(const Adapter& a) const {
  agentconf::Status st;
  st.Adapter = a.ID;
  st.Path = a.ConfigPath(Home);
  st.Kind = a.Kind;
  auto files = managedFiles(a);
  if (files.empty()) return st;
  size_t missing = 0;
  for (const auto& f : files) {
    int err = 0;
    auto data = fsutil::ReadFile(filepath::Join({Home, f.RelPath}), &err);
    if (data) {
      if (data->find("varnox") != std::string::npos) st.Managed = true;
    } else if (err == ENOENT) {
      ++missing;
    }
    std::string slot = backupPathFor(f.RelPath, a);
    if (!slot.empty() && exists(slot)) st.Backup = true;
  }
  st.Absent = missing == files.size();
  return st;
}

}  // namespace varnox::agentconf
