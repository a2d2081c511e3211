#include "vault/store/verify_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/encoding.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "vault/home/names.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/seal_internal.h"
#include "vault/store/manifest_internal.h"
#include "vault/store/merkle_internal.h"
#include "vault/store/objects_internal.h"

namespace varnox::vault {

Result<bool> Verify(const Paths& paths, std::string_view project) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  // No project at all is said as such (as status says it), not as a data key to restore.
  if (!PathExists(paths.metaPath(project))) return Fail(Sprintf("vault: 项目不存在: %s", project));
  auto dek = loadDEKForSettle(paths, project);
  if (!dek) return Fail(dek.error());
  return verifyWithDEK(paths, project, *dek);
}

Status verifySealSigIfPresent(const Paths& paths, std::string_view project, const Meta& m) {
  std::string path = filepath::Join({paths.ProjectDir(project), "vault.sig"});
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return Ok();
  auto sig = ReadWholeFile(path);
  if (!sig) return Fail(Errorf("verify: 读 vault.sig 失败: %w", sig.error()));
  bool blank = std::all_of(m.VaultHash.begin(), m.VaultHash.end(),
                           [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return Fail("verify: vault_hash 为空，拒绝验签（空摘要的签名可被重放）");
  if (auto v = SealVerify(paths, crypto::SM3(m.VaultHash), *sig); !v)
    return Fail(Errorf("verify: vault.sig 验签失败: %w", v.error()));
  return Ok();
}

Result<bool> verifyWithDEK(const Paths& paths, std::string_view project, const SecretBytes& dek) {
  // The record's vault hash and count are checked; its hash of every file is not needed.
  auto data = ReadWholeFile(paths.metaPath(project));
  if (!data) return Fail(data.error());
  auto meta = ParseMetaWithoutHashes(*data);
  if (!meta) return Fail(meta.error());
  if (auto st = verifySealSigIfPresent(paths, project, *meta); !st) return Fail(st.error());
  auto man = loadManifest(paths, project, dek);
  if (!man) return Fail(man.error());
  objectCandidateIndex index = buildSharedObjectCandidateIndex(*man);
  // Objects open and hash on the pool; the first failing file in manifest order is the one
  // reported, as one thread meets it.
  auto checked = ForEachIndex(man->Files.size(), [&](size_t i) -> Status {
    const FileEntry& e = man->Files[i];
    auto sum = hashManifestFile(paths, project, index, dek, e);
    if (!sum) {
      if (Is(sum.error(), ErrFilePath)) return Fail(Sprintf("缺失对象 %s（objects/%s/%s）", e.Path, e.Module, e.SM3));
      return Fail(Errorf("解封失败 %s: %w", e.Path, sum.error()));
    }
    if (*sum != e.SM3) return Fail(Sprintf("文件哈希不符 %s", e.Path));
    return Ok();
  });
  if (!checked) return Fail(checked.error());
  std::string root = projectRoot(moduleRootsOf(*man));
  // An emptied vault hash must not turn the root check off: the record is unauthenticated.
  if (meta->VaultHash.empty()) return Fail(Sprintf("vault_hash 为空，拒绝跳过根校验 got=%s", root));
  if (meta->VaultHash != root) return Fail(Sprintf("vault_hash 不符 got=%s want=%s", root, meta->VaultHash));
  if (meta->FileCount != static_cast<int64_t>(man->Files.size())) return Fail("meta.file_count 与清单不一致");
  Json f = Json::object();
  f["project"] = std::string(project);
  f["ok"] = true;
  f["files"] = static_cast<int64_t>(man->Files.size());
  f["vault_hash"] = root;
  (void)Audit(paths, "verify", std::move(f));
  return true;
}

Result<bool> VerifyModule(const Paths& paths, std::string_view project, std::string_view module) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  if (module.empty() || module.find('/') != std::string_view::npos || module.find('\\') != std::string_view::npos ||
      module.find("..") != std::string_view::npos)
    return Fail(Sprintf("缺少模块 merkle: %s", module));
  if (!PathExists(paths.metaPath(project))) return Fail(Sprintf("vault: 项目不存在: %s", project));
  auto dek = loadDEKThroughMaster(paths, project);
  if (!dek) return Fail(dek.error());
  auto man = loadManifest(paths, project, *dek);
  if (!man) return Fail(man.error());
  objectCandidateIndex index = buildSharedObjectCandidateIndex(*man);
  std::vector<const FileEntry*> of;
  for (const auto& e : man->Files)
    if (e.Module == module) of.push_back(&e);
  auto checked = ForEachIndex(of.size(), [&](size_t i) -> Status {
    const FileEntry& e = *of[i];
    auto sum = hashManifestFile(paths, project, index, *dek, e);
    if (!sum) return Fail(sum.error());
    if (*sum != e.SM3) return Fail(Sprintf("文件哈希不符 %s", e.Path));
    return Ok();
  });
  if (!checked) return Fail(checked.error());
  std::vector<std::string> leaves;
  for (const FileEntry* e : of) leaves.push_back(e->SM3);
  std::string root = MerkleRoot(std::move(leaves));
  auto data =
      ReadWholeFile(filepath::Join({paths.ProjectDir(project), "modules", std::string(module) + ".merkle.json"}));
  if (!data) return Fail(Sprintf("缺少模块 merkle: %s", module));
  auto mm = ParseModuleMerkle(*data);
  if (!mm) return Fail(mm.error());
  if (mm->Root != root) return Fail(Sprintf("模块 %s Merkle 不符 got=%s want=%s", module, root, mm->Root));
  return true;
}

Result<std::vector<std::string>> List(const Paths& paths) {
  std::vector<std::string> out;
  int err = 0;
  auto names = osfs::ListSorted(paths.Vault, &err);
  if (!names) {
    if (err == ENOENT) return out;
    return Fail(names.error());
  }
  for (auto& name : *names) {
    std::string dir = filepath::Join({paths.Vault, name});
    if (!osfs::IsRealDir(dir) || !PathExists(filepath::Join({dir, "meta.json"}))) continue;
    out.push_back(std::move(name));
  }
  return out;
}

}  // namespace varnox::vault
