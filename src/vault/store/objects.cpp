#include "vault/store/objects_internal.h"

#include <sys/stat.h>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "crypto/sealed_file.h"
#include "vault/home/store_fs_internal.h"

namespace varnox::vault {
namespace {

// 22 bytes; every project and module key is derived under it.
constexpr std::string_view kModuleKeyPrefix = "varnox-module-key-v01:";
static_assert(kModuleKeyPrefix.size() == 22);

std::string ObjPath(const std::string& dir, std::string_view module, std::string_view sum) {
  return filepath::Join({dir, "objects", module, sum});
}

Result<std::string> OpenObject(std::string_view project, const SecretBytes& dek,
                               std::string_view module, const std::string& sealed,
                               const std::vector<std::string>& names) {
  SecretBytes key = moduleFileKey(dek, project, module);
  return crypto::OpenFileAnyCandidates(key.view(), sealed, names, project);
}

}  // namespace

std::string objectIndexKey(std::string_view module, std::string_view sum) {
  std::string k(module);
  k += '\0';
  k += sum;
  return k;
}

objectCandidateIndex buildObjectCandidateIndex(const Manifest& m) {
  objectCandidateIndex idx;
  for (const auto& e : m.Files) idx[objectIndexKey(e.Module, e.SM3)].push_back(e.Path);
  return idx;
}

SecretBytes moduleFileKey(const SecretBytes& dek, std::string_view project,
                          std::string_view module) {
  std::string label(kModuleKeyPrefix);
  label += project;
  label += '/';
  label += module;
  return crypto::DeriveKey(dek.view(), label, 32);
}

Result<std::string> readObjectAt(const std::string& dir, std::string_view module,
                                 std::string_view sum) {
  auto data = ReadWholeFile(ObjPath(dir, module, sum));
  if (data) return data;
  // Neither layout has it: the error names the object where this layout keeps it.
  if (auto flat = ReadWholeFile(filepath::Join({dir, "objects", sum}))) return flat;
  return data;
}

Result<std::string> readObject(const Paths& paths, std::string_view project,
                               std::string_view module, std::string_view sum) {
  return readObjectAt(paths.ProjectDir(project), module, sum);
}

Result<std::string> openManifestFileAt(const std::string& dir, std::string_view project,
                                       const objectCandidateIndex& index,
                                       const SecretBytes& dek, const FileEntry& e) {
  auto sealed = readObjectAt(dir, e.Module, e.SM3);
  if (!sealed) return Fail(sealed.error());
  auto it = index.find(objectIndexKey(e.Module, e.SM3));
  std::vector<std::string> names;
  if (it != index.end() && !it->second.empty())
    names = it->second;
  else
    names = {e.Path};
  auto plain = OpenObject(project, dek, e.Module, *sealed, names);
  if (!plain)
    return Fail(Errorf("vault: 对象 objects/%s/%s（%s）解封失败: %w", e.Module, e.SM3, e.Path, plain.error()));
  return plain;
}

Result<std::string> openManifestFile(const Paths& paths, std::string_view project,
                                     const objectCandidateIndex& index, const SecretBytes& dek,
                                     const FileEntry& e) {
  return openManifestFileAt(paths.ProjectDir(project), project, index, dek, e);
}

Status writeObjectAt(const std::string& dir, std::string_view project, const SecretBytes& dek,
                     std::string_view module, std::string_view sum, std::string_view name,
                     std::string_view content, atomicfile::Batch* batch) {
  SecretBytes key = moduleFileKey(dek, project, module);
  auto sealed = crypto::SealFileBound(key.view(), content, name, project);
  key.clear();
  if (!sealed) return Fail(sealed.error());
  if (batch) return batch->Write(ObjPath(dir, module, sum), *sealed, 0600);
  return atomicfile::WriteFile(ObjPath(dir, module, sum), *sealed, 0600);
}

bool objectPresentAt(const std::string& dir, std::string_view module, std::string_view sum) {
  struct stat st;
  if (stat(ObjPath(dir, module, sum).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return stat(filepath::Join({dir, "objects", sum}).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status ensureObjectAt(const std::string& dir, std::string_view project, const SecretBytes& dek,
                      std::string_view module, std::string_view sum,
                      const std::vector<std::string>& candidates, std::string_view content,
                      atomicfile::Batch* batch) {
  if (candidates.empty()) return Fail("vault: 对象无候选路径");
  if (auto sealed = ReadWholeFile(ObjPath(dir, module, sum))) {
    if (OpenObject(project, dek, module, *sealed, candidates)) return Ok();
  }
  return writeObjectAt(dir, project, dek, module, sum, candidates.front(), content, batch);
}

Result<int> resealStaleObjectsAt(const std::string& dir, std::string_view project,
                                 const SecretBytes& dek, const Manifest& newManifest,
                                 const objectCandidateIndex& oldIndex,
                                 atomicfile::Batch* batch) {
  objectCandidateIndex now = buildObjectCandidateIndex(newManifest);
  int resealed = 0;
  for (const auto& [k, names] : now) {
    size_t nul = k.find('\0');
    std::string module = k.substr(0, nul), sum = k.substr(nul + 1);
    auto sealed = readObjectAt(dir, module, sum);
    if (!sealed) continue;
    if (OpenObject(project, dek, module, *sealed, names)) continue;
    auto old = oldIndex.find(k);
    if (old == oldIndex.end() || old->second.empty()) continue;
    auto plain = OpenObject(project, dek, module, *sealed, old->second);
    if (!plain || HexEncode(crypto::SM3(*plain)) != sum) continue;
    auto st = writeObjectAt(dir, project, dek, module, sum, names.front(), *plain, batch);
    crypto::Zero(*plain);
    if (!st) return Fail(st.error());
    ++resealed;
  }
  return resealed;
}

}  // namespace varnox::vault
