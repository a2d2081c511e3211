#include "vault/store/manifest_internal.h"

#include <algorithm>
#include <iterator>

#include "atomicfile/atomicfile.h"
#include "base/filepath.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "crypto/sealed_file.h"
#include "vault/home/store_fs_internal.h"
#include "vault/keys/dek_access_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/session_key_internal.h"

namespace varnox::vault {

Json ManifestJson(const Manifest& m) {
  Json files = Json::array();
  for (const auto& e : m.Files) {
    Json j = Json::object();
    j["path"] = e.Path;
    j["module"] = e.Module;
    j["size"] = e.Size;
    j["sm3"] = e.SM3;
    j["mode"] = e.Mode;
    if (e.Secret) j["secret"] = true;
    files.push_back(std::move(j));
  }
  Json j = Json::object();
  j["files"] = std::move(files);
  return j;
}

bool readManifestQuick(std::string_view text, Manifest& m) {
  enum Field : uint8_t { kPath, kModule, kSize, kSM3, kMode, kSecret, kFields };
  static constexpr std::string_view kNames[kFields] = {"path", "module", "size", "sm3", "mode", "secret"};
  m.Files.clear();
  JsonScanner in(text);
  std::string key;
  if (!in.Take('{')) return false;
  if (in.Take('}')) return in.AtEnd();
  if (!in.String(key) || key != "files" || !in.Take(':') || !in.Take('[')) return false;
  if (!in.Take(']')) {
    do {
      FileEntry& e = m.Files.emplace_back();
      bool ok = in.Members(kNames, [&](size_t f) {
        int64_t n = 0;
        switch (f) {
          case kPath:
            return in.String(e.Path);
          case kModule:
            return in.String(e.Module);
          case kSize:
            return in.Int64(e.Size);
          case kSM3:
            return in.String(e.SM3);
          case kMode:
            if (!in.Int64(n)) return false;
            e.Mode = static_cast<uint32_t>(n);  // as the library converts any integer
            return true;
          default:
            return in.Bool(e.Secret);
        }
      });
      if (!ok) return false;
    } while (in.Take(','));
    if (!in.Take(']')) return false;
  }
  return in.Take('}') && in.AtEnd();
}

Result<Manifest> ParseManifest(std::string_view text) {
  if (Manifest m; readManifestQuick(text, m)) return m;
  return parseManifestTree(text);
}

Result<Manifest> parseManifestTree(std::string_view text) {
  auto j = ParseJson(text, "vault: manifest: ");
  if (!j) return Fail(j.error());
  Manifest m;
  try {
    if (!j->is_object()) return Fail("vault: manifest: 不是对象");
    auto it = j->find("files");
    if (it == j->end() || it->is_null()) return m;
    for (const auto& f : *it) {
      FileEntry e;
      if (auto v = f.find("path"); v != f.end() && !v->is_null()) e.Path = v->get<std::string>();
      if (auto v = f.find("module"); v != f.end() && !v->is_null()) e.Module = v->get<std::string>();
      if (auto v = f.find("size"); v != f.end() && !v->is_null()) e.Size = v->get<int64_t>();
      if (auto v = f.find("sm3"); v != f.end() && !v->is_null()) e.SM3 = v->get<std::string>();
      if (auto v = f.find("mode"); v != f.end() && !v->is_null()) e.Mode = v->get<uint32_t>();
      if (auto v = f.find("secret"); v != f.end() && !v->is_null()) e.Secret = v->get<bool>();
      m.Files.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    return Fail(std::string("vault: manifest: ") + e.what());
  }
  return m;
}

Status saveManifestAt(const std::string& dir, std::string_view project, const SecretBytes& dek, const Manifest& m) {
  auto sealed = crypto::SealFileBound(dek.view(), JsonCompact(ManifestJson(m)), kManifestLabel, project);
  if (!sealed) return Fail(sealed.error());
  return atomicfile::WriteFile(filepath::Join({dir, "manifest.enc"}), *sealed, 0600);
}

Status saveManifest(const Paths& paths, std::string_view project, const Manifest& m, const SecretBytes& dek) {
  return saveManifestAt(paths.ProjectDir(project), project, dek, m);
}

namespace {

Result<Manifest> OpenManifest(const std::string& data, std::string_view project, const SecretBytes& dek,
                              Error* open_err) {
  auto plain = crypto::OpenFileAny(dek.view(), data, kManifestLabel, project);
  if (!plain) {
    *open_err = plain.error();
    return Fail(plain.error());
  }
  return ParseManifest(*plain);
}

}  // namespace

Result<Manifest> loadManifestAt(const std::string& dir, std::string_view project, const SecretBytes& dek) {
  auto data = ReadWholeFile(filepath::Join({dir, "manifest.enc"}));
  if (!data) return Fail(data.error());
  Error ignored("");
  return OpenManifest(*data, project, dek, &ignored);
}

Result<Manifest> loadManifest(const Paths& paths, std::string_view project, const SecretBytes& dek) {
  auto data = ReadWholeFile(paths.manPath(project));
  if (!data) return Fail(data.error());
  Error open_err("");
  auto m = OpenManifest(*data, project, dek, &open_err);
  if (m || open_err.message().empty()) return m;
  if (!Is(open_err, crypto::ErrMAC)) return m;
  std::string hint;
  if (loadSessionDEK(paths, project))
    hint = "（检测到残留会话 DEK，可能仍是旧钥：先 varnox settle " + std::string(project) + " 擦除）";
  return Fail(Errorf("vault: 清单解封 MAC 失败 project=%s%s；若刚 rekey 请从 %s/*.vxbk 恢复: %w", project, hint,
                     filepath::Join({paths.Root, "backups"}), open_err));
}

Result<SecretBytes> loadDEKForSettle(const Paths& paths, std::string_view project, std::optional<Manifest>* opened) {
  if (auto k = loadSessionDEK(paths, project)) {
    // A session key that does not open the manifest (damaged, replaced, or of an older data
    // key) would leave the session impossible to settle until it expires: the store's own
    // key takes over, as for a session without a key file. Work start replaces the stale one.
    if (!PathExists(paths.manPath(project))) return std::move(*k);
    if (auto man = loadManifestAt(paths.ProjectDir(project), project, *k)) {
      if (opened) *opened = std::move(*man);
      return std::move(*k);
    }
  }
  // The marker's "dek_b64" is deliberately not consulted: nothing writes it, and the marker
  // is a plain file that anyone who can write the plain directory could plant a key in.
  auto master = loadMaster(paths);
  if (!master) return Fail(Errorf("vault: 收工需要会话 DEK 或 master（%v）", master.error()));
  return loadDEK(paths, project, *master);
}

}  // namespace varnox::vault
