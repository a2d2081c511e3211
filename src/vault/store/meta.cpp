#include "vault/store/meta.h"

#include <algorithm>
#include <iterator>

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

bool ReadStrings(JsonScanner& in, std::vector<std::string>& out) {
  out.clear();
  if (!in.Take('[')) return false;
  if (in.Take(']')) return true;
  do {
    if (!in.String(out.emplace_back())) return false;
  } while (in.Take(','));
  return in.Take(']');
}

// A repeated key takes its last value, as in the tree. Without out the entries are only
// checked.
bool ReadStringMap(JsonScanner& in, std::map<std::string, std::string>* out) {
  if (out) out->clear();
  if (!in.Take('{')) return false;
  if (in.Take('}')) return true;
  std::string key, value;
  do {
    if (!in.String(key) || !in.Take(':') || !in.String(value)) return false;
    if (out) out->insert_or_assign(out->end(), std::move(key), std::move(value));  // sorted: each goes last
  } while (in.Take(','));
  return in.Take('}');
}

bool ReadTime(JsonScanner& in, TimePoint& out) {
  std::string text;
  if (!in.String(text)) return false;
  if (text.empty()) return true;  // an empty time keeps the default, as the field reader does
  auto t = ParseRFC3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

bool readMetaQuick(std::string_view text, Meta& m, bool keepHashes) {
  enum Field : uint8_t {
    kFormat,
    kID,
    kSourceDir,
    kCreatedAt,
    kUpdatedAt,
    kFileCount,
    kBytesPlain,
    kSecretPaths,
    kModules,
    kContentHashes,
    kVaultHash,
    kKeyID,
    kKeyVersion,
    kFields
  };
  static constexpr std::string_view kNames[kFields] = {
      "format",       "id",      "source_dir",     "created_at", "updated_at", "file_count", "bytes_plain",
      "secret_paths", "modules", "content_hashes", "vault_hash", "key_id",     "key_version"};
  m = Meta{};
  m.Format.clear();
  JsonScanner in(text);
  bool ok = in.Members(kNames, [&](size_t f) {
    switch (f) {
      case kFormat:
        return in.String(m.Format);
      case kID:
        return in.String(m.ID);
      case kSourceDir:
        return in.String(m.SourceDir);
      case kCreatedAt:
        return ReadTime(in, m.CreatedAt);
      case kUpdatedAt:
        return ReadTime(in, m.UpdatedAt);
      case kFileCount:
        return in.Int64(m.FileCount);
      case kBytesPlain:
        return in.Int64(m.BytesPlain);
      case kSecretPaths:
        return ReadStrings(in, m.SecretPaths);
      case kModules:
        return ReadStrings(in, m.Modules);
      case kContentHashes:
        return ReadStringMap(in, keepHashes ? &m.ContentHash : nullptr);
      case kVaultHash:
        return in.String(m.VaultHash);
      case kKeyID:
        return in.String(m.KeyID);
      default:
        return in.Int64(m.KeyVersion);
    }
  });
  return ok && in.AtEnd();
}

Result<Meta> ParseMeta(std::string_view text) {
  if (Meta m; readMetaQuick(text, m)) return m;
  return parseMetaTree(text);
}

Result<Meta> ParseMetaWithoutHashes(std::string_view text) {
  if (Meta m; readMetaQuick(text, m, false)) return m;
  auto m = parseMetaTree(text);
  if (m) m->ContentHash.clear();
  return m;
}

Result<Meta> parseMetaTree(std::string_view text) {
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
