#include "vault/keys/key_registry_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "atomicfile/atomicfile.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/json_fields.h"
#include "base/strfmt.h"
#include "keychain/keychain.h"
#include "vault/home/lock_internal.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/seal_internal.h"

namespace varnox::vault {
namespace {

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// A soft-deleted project keeps its records: its trash entry is "<project>-<UTC stamp>".
bool InTrash(const Paths& paths, std::string_view project) {
  std::string prefix = std::string(project) + "-";
  for (const auto& n : osfs::SortedNames(paths.TrashDir())) {
    if (!n.starts_with(prefix)) continue;
    std::string_view stamp = std::string_view(n).substr(prefix.size());
    if (stamp.size() == 15 && ParseStampUTC(stamp)) return true;
  }
  return false;
}

KeyMeta Record(std::string_view id, std::string_view name, std::string_view type, std::string_view project,
               bool rotatable, std::string_view note, TimePoint at) {
  KeyMeta k;
  k.ID = id;
  k.Name = name;
  k.Type = type;
  k.Project = project;
  k.Version = 1;
  k.CreatedAt = at;
  k.Rotatable = rotatable;
  k.Note = note;
  return k;
}

// Drops data-key records of projects that hold neither dek.env nor dek.seal. A revoked
// record, or one whose project sits in the trash, stays: dropping it would let a later
// registration or restore bring the key back unrevoked.
void pruneOrphanDEKs(const Paths& paths) {
  auto lk = lockProject(paths, kKeysLockName);
  if (!lk) return;
  auto keys = readKeys(paths);
  if (!keys || keys->empty()) return;
  std::vector<KeyMeta> kept;
  bool dropped = false;
  for (auto& k : *keys) {
    bool orphan = k.Type == "dek" && !k.Project.empty() && !k.Revoked &&
                  !PathExists(filepath::Join({paths.ProjectDir(k.Project), "dek.env"})) &&
                  !PathExists(filepath::Join({paths.ProjectDir(k.Project), "dek.seal"})) && !InTrash(paths, k.Project);
    if (orphan)
      dropped = true;
    else
      kept.push_back(std::move(k));
  }
  if (dropped) (void)saveKeys(paths, kept);
}

}  // namespace

std::string dekKeyID(std::string_view project) { return "dek-" + std::string(project); }

Json KeyMetaJson(const KeyMeta& k) {
  Json j = Json::object();
  j["id"] = k.ID;
  j["name"] = k.Name;
  j["type"] = k.Type;
  if (!k.Project.empty()) j["project"] = k.Project;
  j["version"] = k.Version;
  j["created_at"] = RFC3339NanoUTC(k.CreatedAt);
  if (k.Revoked) j["revoked"] = true;
  j["rotatable"] = k.Rotatable;
  if (!k.Note.empty()) j["note"] = k.Note;
  return j;
}

Result<KeyMeta> KeyMetaFromJson(const Json& j) {
  if (!j.is_object()) return Fail("vault: keys.json 记录不是对象");
  KeyMeta k;
  FieldReader f(
      j,
      [](const FieldFault& f) {
        if (f.kind == FieldFault::Kind::kTime) return Error(Sprintf("vault: keys.json %s 无法解析: %s", f.key, f.text));
        return Error(Sprintf("vault: keys.json 字段类型错误: %s", f.what));
      },
      /*emptyTimeIsFault=*/true);
  f.Read("id", k.ID)
      .Read("name", k.Name)
      .Read("type", k.Type)
      .Read("project", k.Project)
      .Read("note", k.Note)
      .Read("version", k.Version)
      .Read("revoked", k.Revoked)
      .Read("rotatable", k.Rotatable)
      .Time("created_at", k.CreatedAt);
  if (!f.ok()) return Fail(f.error());
  return k;
}

namespace {

Result<std::vector<KeyMeta>> decodeKeys(const std::string& data) {
  auto j = ParseJson(data, "vault: keys.json: ");
  if (!j) return Fail(j.error());
  if (!j->is_array()) {
    if (j->is_null()) return std::vector<KeyMeta>{};
    return Fail("vault: keys.json: 不是数组");
  }
  std::vector<KeyMeta> out;
  for (const auto& e : *j) {
    auto k = KeyMetaFromJson(e);
    if (!k) return Fail(k.error());
    out.push_back(std::move(*k));
  }
  return out;
}

}  // namespace

Result<std::vector<KeyMeta>> readKeys(const Paths& paths) {
  std::string path = paths.keysPath();
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::vector<KeyMeta>{};
  // A registry that cannot be read is never taken as empty: that would turn revoked keys
  // good again.
  auto data = ReadWholeFile(path);
  auto keys = data ? decodeKeys(*data) : Result<std::vector<KeyMeta>>(Fail(data.error()));
  if (!keys)
    return Fail(
        Errorf("vault: 密钥登记表 %s 无法读取或已损坏（无法确认哪些密钥已吊销，拒绝继续；请从备份恢复该文件）: %w",
               path, keys.error()));
  return keys;
}

Status saveKeys(const Paths& paths, const std::vector<KeyMeta>& keys) {
  if (auto s = fsutil::MkdirAll(filepath::Dir(paths.keysPath()), 0700); !s) return s;
  Json arr = Json::array();
  for (const auto& k : keys) arr.push_back(KeyMetaJson(k));
  return atomicfile::WriteFile(paths.keysPath(), JsonRecord(arr), 0600);
}

Status UpsertKey(const Paths& paths, const KeyMeta& rec) {
  auto lk = lockProject(paths, kKeysLockName);
  if (!lk) return Fail(lk.error());
  auto keys = readKeys(paths);
  if (!keys) return Fail(keys.error());
  auto it = std::find_if(keys->begin(), keys->end(), [&](const KeyMeta& k) { return k.ID == rec.ID; });
  if (it != keys->end())
    *it = rec;
  else
    keys->push_back(rec);
  return saveKeys(paths, *keys);
}

Status ensureKey(const Paths& paths, const KeyMeta& rec) {
  auto lk = lockProject(paths, kKeysLockName);
  if (!lk) return Fail(lk.error());
  auto keys = readKeys(paths);
  if (!keys) return Fail(keys.error());
  for (const auto& k : *keys)
    if (k.ID == rec.ID) return Ok();
  keys->push_back(rec);
  return saveKeys(paths, *keys);
}

bool KeyIsRevoked(const Paths& paths, std::string_view id) {
  auto keys = readKeys(paths);
  if (!keys) return false;
  for (const auto& k : *keys)
    if (k.ID == id) return k.Revoked;
  return false;
}

Status requireKeyUsable(const Paths& paths, std::string_view id) {
  auto keys = readKeys(paths);
  if (!keys) return Fail(keys.error());
  for (const auto& k : *keys)
    if (k.ID == id) return k.Revoked ? Fail(revokedKeyErr(id)) : Ok();
  return Ok();
}

Error revokedKeyErr(std::string_view id) {
  return Errorf("vault: 密钥 %s 已吊销（revoked），拒绝使用；如需恢复请先重新登记/生成", id);
}

Status RevokeKey(const Paths& paths, std::string_view id) {
  auto lk = lockProject(paths, kKeysLockName);
  if (!lk) return Fail(lk.error());
  auto keys = readKeys(paths);
  if (!keys) return Fail(keys.error());
  auto it = std::find_if(keys->begin(), keys->end(), [&](const KeyMeta& k) { return k.ID == id; });
  if (it == keys->end()) return Fail(Errorf("vault: 无密钥 %s", id));
  it->Revoked = true;
  (void)Audit(paths, "key-revoke", Json{{"key_id", std::string(id)}});
  return saveKeys(paths, *keys);
}

Status DeleteKeysForProject(const Paths& paths, std::string_view project) {
  auto lk = lockProject(paths, kKeysLockName);
  if (!lk) return Fail(lk.error());
  auto keys = readKeys(paths);
  if (!keys) return Fail(keys.error());
  size_t before = keys->size();
  std::erase_if(*keys, [&](const KeyMeta& k) { return k.Project == project; });
  if (keys->size() == before) return Ok();
  return saveKeys(paths, *keys);
}

void RegisterAllKeys(const Paths& paths) {
  TimePoint now = nowUTC();
  if (PathExists(filepath::Join({paths.Root, "master.vxk"})))
    (void)ensureKey(paths, Record(kMasterKeyID, "master", "master", "", false, "外壳信封 · 固定不可轮换", now));
  if (auto seal = SealStatus(paths); seal && *seal)
    (void)ensureKey(paths, Record(kSealKeyID, "seal", "seal", "", false, "封装密钥对 · 仅可 App「解除」", now));
  for (const auto& name : osfs::SortedNames(paths.Vault)) {
    if (name.starts_with(".")) continue;
    std::string dir = paths.ProjectDir(name);
    if (!osfs::IsDir(dir)) continue;
    if (PathExists(filepath::Join({dir, "dek.env"})))
      (void)ensureKey(paths, Record(dekKeyID(name), "project-dek", "dek", name, true, "项目 DEK · 可轮换封装层", now));
    else if (PathExists(filepath::Join({dir, "dek.seal"})))
      (void)ensureKey(paths,
                      Record(dekKeyID(name), "project-dek", "dek", name, true, "仅有 dek.seal · 可轮换封装层", now));
  }
  bool token = PathExists(filepath::Join({paths.Root, "gateway", "token"}));
  if (!token) {
    auto v = keychain::Get("varnox", "gateway-token");
    token = v && !Blank(v->view());
  }
  if (token)
    (void)ensureKey(paths,
                    Record(kGatewayTokenKeyID, "gateway", "gateway-token", "", true, "网关 Bearer · 可轮换", now));
  pruneOrphanDEKs(paths);
}

Result<std::vector<KeyMeta>> ListKeys(const Paths& paths) {
  RegisterAllKeys(paths);
  return readKeys(paths);
}

}  // namespace varnox::vault
