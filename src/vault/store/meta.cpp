#include "vault/store/meta.h"

#include "atomicfile/atomicfile.h"
#include "base/json_fields.h"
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

Error MetaFieldError(const FieldFault& f) {
  if (f.kind == FieldFault::Kind::kTime) return Error(Sprintf("vault: meta.json 字段 %s 时间无效: %q", f.key, f.text));
  return Error(Sprintf("vault: meta.json 字段 %s 无效: %s", f.key, f.what));
}

}  // namespace

Result<Meta> ParseMeta(std::string_view text) {
  auto j = ParseJson(text, "vault: meta.json: ");
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("vault: meta.json 不是对象");
  Meta m;
  m.Format.clear();
  FieldReader f(*j, MetaFieldError);
  f.Read("format", m.Format)
      .Read("id", m.ID)
      .Read("source_dir", m.SourceDir)
      .Time("created_at", m.CreatedAt)
      .Time("updated_at", m.UpdatedAt)
      .Read("file_count", m.FileCount)
      .Read("bytes_plain", m.BytesPlain)
      .Read("secret_paths", m.SecretPaths)
      .Read("modules", m.Modules)
      .Read("content_hashes", m.ContentHash)
      .Read("vault_hash", m.VaultHash)
      .Read("key_id", m.KeyID)
      .Read("key_version", m.KeyVersion);
  if (!f.ok()) return Fail(f.error());
  return m;
}

Result<Meta> loadMeta(const Paths& paths, std::string_view project) {
  auto data = ReadWholeFile(paths.metaPath(project));
  if (!data) return Fail(data.error());
  return ParseMeta(*data);
}

Status saveMeta(const Paths& paths, std::string_view project, const Meta& m) {
  if (auto st = ValidateProjectID(project); !st) return st;
  if (m.ID != project) return Fail(Sprintf("vault: meta.id %q 与项目 %q 不符，拒绝写入", m.ID, project));
  return atomicfile::WriteFile(paths.metaPath(project), JsonRecord(MetaJson(m)), 0600);
}

}  // namespace varnox::vault
