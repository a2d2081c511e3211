#include "vault/store/hash_manifest_internal.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "crypto/crypto.h"
#include "vault/home/names.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/store/merkle_internal.h"
#include "vault/store/scan_internal.h"

namespace varnox::vault {

const Error ErrNoHashManifest("verify-hash: 无清单，请先 --gen");

Json HashManifestJson(const HashManifest& h) {
  Json j = Json::object();
  j["project"] = h.Project;
  j["files"] = JsonStringMap(h.Files);
  j["root"] = h.Root;
  return j;
}

Result<HashManifest> GenHashManifest(const Paths& paths, std::string_view project) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  std::string ws = paths.PlainDir(project);
  if (!PathExists(ws)) return Fail("verify-hash: 项目未限时解密，无法 --gen");
  auto files = ScanTree(ws);
  if (!files) return Fail(files.error());
  HashManifest h{.Project = std::string(project)};
  std::vector<std::string> leaves;
  for (const auto& rel : *files) {
    auto data = ReadWholeFile(filepath::Join({ws, rel}));
    if (!data) return Fail(data.error());
    std::string sum = HexEncode(crypto::SM3(*data));
    crypto::Zero(*data);
    h.Files[rel] = sum;
    leaves.push_back(sum);
  }
  h.Root = MerkleRoot(std::move(leaves));
  if (auto st = atomicfile::WriteFile(paths.hashPath(project), JsonRecord(HashManifestJson(h)), 0600); !st)
    return Fail(st.error());
  Json f = Json::object();
  f["project"] = std::string(project);
  f["files"] = static_cast<int64_t>(h.Files.size());
  (void)Audit(paths, "verify-hash-gen", std::move(f));
  return h;
}

Result<HashCheck> VerifyHash(const Paths& paths, std::string_view project) {
  if (auto st = ValidateProjectID(project); !st) return Fail(st.error());
  std::string ws = paths.PlainDir(project);
  HashCheck out;
  if (!PathExists(ws)) {
    out.skipped = true;
    return out;
  }
  struct stat st;
  if (stat(paths.hashPath(project).c_str(), &st) != 0 && errno == ENOENT) return Fail(ErrNoHashManifest);
  auto data = ReadWholeFile(paths.hashPath(project));
  if (!data) return Fail(data.error());
  auto j = ParseJson(*data, "verify-hash: ");
  if (!j) return Fail(j.error());
  std::map<std::string, std::string> recorded;
  try {
    if (auto it = j->find("files"); it != j->end() && !it->is_null())
      recorded = it->get<std::map<std::string, std::string>>();
  } catch (const std::exception& e) {
    return Fail(std::string("verify-hash: ") + e.what());
  }
  auto files = ScanTree(ws);
  if (!files) return Fail(files.error());
  std::set<std::string> seen;
  for (const auto& rel : *files) {
    seen.insert(rel);
    auto content = ReadWholeFile(filepath::Join({ws, rel}));
    if (!content) {
      out.problems.push_back(rel + ": read-error");
      continue;
    }
    std::string sum = HexEncode(crypto::SM3(*content));
    crypto::Zero(*content);
    auto it = recorded.find(rel);
    if (it == recorded.end())
      out.problems.push_back(rel + ": not-in-manifest");
    else if (it->second != sum)
      out.problems.push_back(rel + ": hash-mismatch");
  }
  for (const auto& [rel, sum] : recorded) {
    if (seen.contains(rel)) continue;
    if (rel == ".git" || rel.starts_with(".git/") || rel.starts_with(".varnox")) continue;
    out.problems.push_back(rel + ": missing");
  }
  return out;
}

}  // namespace varnox::vault
