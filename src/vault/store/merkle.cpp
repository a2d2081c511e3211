#include "vault/store/merkle_internal.h"

#include <algorithm>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/json_fields.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "crypto/sealed_file.h"

namespace varnox::vault {
namespace {

std::string Unhex(std::string_view h) {
  auto b = HexDecode(h);
  return b ? *b : std::string();
}

// MerkleRoot over leaves the caller keeps. A node is SM3 of its children's bytes: the
// leaves are decoded as they are paired, every level above pairs the 32-byte digests as
// they are, and only the root is written in hex.
std::string RootOf(std::vector<std::string_view> leaves) {
  if (leaves.empty()) return HexEncode(crypto::SM3(""));
  std::sort(leaves.begin(), leaves.end());
  if (leaves.size() == 1) return std::string(leaves.front());
  std::vector<std::string> level;
  level.reserve((leaves.size() + 1) / 2);
  std::string pair;
  for (size_t i = 0; i < leaves.size(); i += 2) {
    pair = Unhex(leaves[i]);
    pair += Unhex(i + 1 < leaves.size() ? leaves[i + 1] : leaves[i]);
    level.push_back(crypto::SM3(pair));
  }
  while (level.size() > 1) {
    std::vector<std::string> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      pair.assign(level[i]).append(i + 1 < level.size() ? level[i + 1] : level[i]);
      next.push_back(crypto::SM3(pair));
    }
    level.swap(next);
  }
  return HexEncode(level.front());
}

}  // namespace

std::string MerkleRoot(std::vector<std::string> leaves) { return RootOf({leaves.begin(), leaves.end()}); }

std::map<std::string, std::string> moduleRootsOf(const Manifest& man) {
  std::map<std::string_view, std::vector<std::string_view>> leaves;  // byte order of names
  for (const auto& e : man.Files) leaves[e.Module].push_back(e.SM3);
  std::vector<std::pair<const std::string_view, std::vector<std::string_view>>*> mods;
  for (auto& m : leaves) mods.push_back(&m);
  std::vector<std::string> roots(mods.size());
  (void)ForEachIndex(mods.size(), [&](size_t i) -> Status {
    roots[i] = RootOf(std::move(mods[i]->second));
    return Ok();
  });
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < mods.size(); ++i) out.emplace_hint(out.end(), mods[i]->first, std::move(roots[i]));
  return out;
}

std::string projectRoot(const std::map<std::string, std::string>& moduleRoots) {
  std::string buf;
  for (const auto& [name, root] : moduleRoots) {  // std::map: byte order of names
    buf += name;
    buf += '\0';
    buf += Unhex(root);
  }
  return HexEncode(crypto::SM3(buf));
}

Json ModuleMerkleJson(const ModuleMerkle& m) {
  Json j = Json::object();
  j["module"] = m.Module;
  j["files"] = JsonStringMap(m.Files);
  j["root"] = m.Root;
  return j;
}

Json ProjectMerkleJson(const ProjectMerkle& m) {
  Json j = Json::object();
  Json mods = Json::object();
  for (const auto& [k, v] : m.Modules) mods[k] = v;
  j["modules"] = std::move(mods);
  j["root"] = m.Root;
  return j;
}

Result<ModuleMerkle> ParseModuleMerkle(std::string_view text) {
  auto j = ParseJson(text, "vault: module merkle: ");
  if (!j) return Fail(j.error());
  ModuleMerkle m;
  if (!j->is_object()) return Fail("vault: module merkle: 不是对象");
  FieldReader f(*j, [](const FieldFault& f) { return Error("vault: module merkle: " + f.what); });
  f.Read("module", m.Module).Read("files", m.Files).Read("root", m.Root);
  if (!f.ok()) return Fail(f.error());
  return m;
}

Result<ProjectMerkle> saveMerklesAt(const std::string& dir, std::string_view project, const Manifest& man,
                                    const SecretBytes& dek) {
  // Group by module; std::map keeps the module order stable for the writes.
  std::map<std::string, ModuleMerkle> mods;
  std::map<std::string, std::vector<std::string>> leaves;
  for (const auto& e : man.Files) {
    auto& mm = mods[e.Module];
    mm.Module = e.Module;
    mm.Files[e.Path] = e.SM3;
    leaves[e.Module].push_back(e.SM3);
  }
  // The modules' roots and files are made on the pool, each file synced before it takes its
  // name and the folder synced once, before the project files and before returning; the
  // error is the first module's in name order, as written one after another.
  std::vector<ModuleMerkle*> order;
  for (auto& [name, mm] : mods) order.push_back(&mm);
  atomicfile::Batch written;
  auto st = ForEachIndex(order.size(), [&](size_t i) -> Status {
    ModuleMerkle& mm = *order[i];
    mm.Root = MerkleRoot(leaves.at(mm.Module));
    return written.Write(filepath::Join({dir, "modules", mm.Module + ".merkle.json"}), JsonRecord(ModuleMerkleJson(mm)),
                         0600);
  });
  written.Sync();
  if (!st) return Fail(st.error());
  ProjectMerkle pm;
  for (const auto& [name, mm] : mods) pm.Modules[name] = mm.Root;
  // The sealed copy and project.merkle are conveniences; verify recomputes from objects.
  Json roots = Json::object();
  for (const auto& [k, v] : pm.Modules) roots[k] = v;
  if (auto sealed = crypto::SealFileBound(dek.view(), JsonCompact(roots), kProjectMerkleLabel, project))
    (void)written.Write(filepath::Join({dir, "project.merkle.enc"}), *sealed, 0600);
  pm.Root = projectRoot(pm.Modules);
  (void)written.Write(filepath::Join({dir, "project.merkle"}), JsonRecord(ProjectMerkleJson(pm)), 0600);
  written.Sync();
  return pm;
}

Result<ProjectMerkle> saveMerkles(const Paths& paths, std::string_view project, const Manifest& man,
                                  const SecretBytes& dek) {
  return saveMerklesAt(paths.ProjectDir(project), project, man, dek);
}

}  // namespace varnox::vault
