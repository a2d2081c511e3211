#include "vault/store/meta.h"

#include "atomicfile/atomicfile.h"
#include "base/strfmt.h"
#include "vault/home/names.h"
#include "vault/home/store_fs_internal.h"

namespace varnox::vault {

Json MetaJson(const Meta& m) {
  Json j = Json::object();
  j["format"] = m.Format;
  j["id"] = m.ID;
  j["source_dir"] = m.SourceDir;
  j["created_at"] = RFC3339NanoUTC(m.CreatedAt);
  j["updated_at"] = RFC3339NanoUTC(m.UpdatedAt);
  j["file_count"] = m.FileCount;
  j["bytes_plain"] = m.BytesPlain;
  if (!m.SecretPaths.empty()) j["secret_paths"] = m.SecretPaths;
  j["modules"] = m.Modules;
  j["content_hashes"] = JsonStringMap(m.ContentHash);  // std::map: sorted keys
  j["vault_hash"] = m.VaultHash;
  j["key_id"] = m.KeyID;
  j["key_version"] = m.KeyVersion;
  return j;
}

namespace {

template <class T>
Status Field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  try {
    out = it->get<T>();
  } catch (const std::exception& e) {
    return Fail(Sprintf("vault: meta.json 字段 %s 无效: %s", key, e.what()));
  }
  return Ok();
}

Status TimeField(const Json& j, const char* key, TimePoint& out) {
  std::string s;
  if (auto st = Field(j, key, s); !st) return st;
  if (s.empty()) return Ok();
  auto t = ParseRFC3339(s);
  if (!t) return Fail(Sprintf("vault: meta.json 字段 %s 时间无效: %q", key, s));
  out = *t;
  return Ok();
}

}  // namespace

Result<Meta> ParseMeta(std::string_view text) {
  auto j = ParseJson(text, "vault: meta.json: ");
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("vault: meta.json 不是对象");
  Meta m;
  m.Format.clear();
  Status st = Field(*j, "format", m.Format);
  if (st) st = Field(*j, "id", m.ID);
  if (st) st = Field(*j, "source_dir", m.SourceDir);
  if (st) st = TimeField(*j, "created_at", m.CreatedAt);
  if (st) st = TimeField(*j, "updated_at", m.UpdatedAt);
  if (st) st = Field(*j, "file_count", m.FileCount);
  if (st) st = Field(*j, "bytes_plain", m.BytesPlain);
  if (st) st = Field(*j, "secret_paths", m.SecretPaths);
  if (st) st = Field(*j, "modules", m.Modules);
  if (st) st = Field(*j, "content_hashes", m.ContentHash);
  if (st) st = Field(*j, "vault_hash", m.VaultHash);
  if (st) st = Field(*j, "key_id", m.KeyID);
  if (st) st = Field(*j, "key_version", m.KeyVersion);
  if (!st) return Fail(st.error());
  return m;
}

Result<Meta> loadMeta(const Paths& paths, std::string_view project) {
  auto data = ReadWholeFile(paths.metaPath(project));
  if (!data) return Fail(data.error());
  return ParseMeta(*data);
}

Status saveMeta(const Paths& paths, std::string_view project, const Meta& m) {
  if (auto st = ValidateProjectID(project); !st) return st;
  if (m.ID != project)
    return Fail(Sprintf("vault: meta.id %q 与项目 %q 不符，拒绝写入", m.ID, project));
  return atomicfile::WriteFile(paths.metaPath(project), JsonRecord(MetaJson(m)), 0600);
}

}  // namespace varnox::vault
