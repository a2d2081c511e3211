#include "vault/session/status.h"

#include <map>

#include "base/filepath.h"
#include "base/strfmt.h"
#include "vault/home/names.h"
#include "vault/home/store_fs_internal.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/session/session.h"
#include "vault/store/ingest_internal.h"
#include "vault/store/meta.h"

namespace varnox::vault {

Result<Json> ProjectStatus(const Paths& paths, std::string_view project) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  // Status shows the record's fields, not its hash of every file: those are kept only when
  // the source folder has to be looked at for stored files.
  auto data = ReadWholeFile(paths.metaPath(project));
  auto meta = data ? ParseMetaWithoutHashes(*data) : Result<Meta>(Fail(data.error()));
  if (!meta) return Fail(Sprintf("vault: 项目不存在: %s", project));
  std::map<std::string, Json> m;  // sorted keys
  m["project"] = meta->ID;
  m["format"] = meta->Format;
  m["source_dir"] = meta->SourceDir;
  // Present only after a lock that stored the project but was stopped before it emptied
  // its source; a second lock of that source and name finishes it.
  bool sourceHolds = false;
  if (sourceUnmounted(*meta))
    if (auto whole = ParseMeta(*data)) sourceHolds = sourceStillHoldsStoredFiles(*whole);
  if (sourceHolds)
    m["source_warning"] =
        "source still holds stored files（再次 varnox lock " + meta->SourceDir + " " + meta->ID + " 完成移除）";
  m["file_count"] = meta->FileCount;
  m["secret_count"] = static_cast<int64_t>(meta->SecretPaths.size());
  m["modules"] = meta->Modules;
  m["vault_hash"] = meta->VaultHash;
  m["bytes_plain"] = meta->BytesPlain;
  m["updated_at"] = RFC3339NanoUTC(meta->UpdatedAt);
  if (auto data = ReadWholeFile(paths.SessionMarker(project))) {
    if (auto s = ParseSession(*data)) {
      s->DEK.clear();
      m["session"] = SessionJson(*s);
      m["session_expired"] = Now() > s->ExpiresAt;
    }
  }
  m["session_state"] = StateOf(paths, project);
  DEKWrap w = DEKWrapState(paths, project);
  bool master = masterPresent(paths);
  m["dek_env"] = w.env;
  m["dek_seal"] = w.seal;
  m["master"] = master;
  if (!w.env && w.seal) {
    if (master)
      m["dek_heal_hint"] =
          "仅有 dek.seal（无 dek.env）：请执行 varnox keys heal-dek " + std::string(project) + " 补写双封装";
    else
      m["dek_heal_hint"] =
          "仅有 dek.seal（无 dek.env）且库未初始化（缺 master.vxk）：先执行 varnox "
          "init（App：点「初始化」）；已有库请从 " +
          filepath::Join({paths.Root, "backups"}) + " 恢复 master.vxk。注意：缺 master 时 keys heal-dek 无效";
  }
  Json out = Json::object();
  for (auto& [k, v] : m) out[k] = std::move(v);
  return out;
}

}  // namespace varnox::vault
