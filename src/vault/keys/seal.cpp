#include "vault/keys/seal_internal.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "crypto/crypto.h"
#include "crypto/envelope.h"
#include "crypto/sm2.h"
#include "keychain/keychain.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/key_registry_internal.h"
#include "vault/keys/master_key_internal.h"
#include "vault/keys/passphrase_internal.h"

namespace varnox::vault {
namespace {

constexpr std::string_view kService = "varnox";
constexpr std::string_view kSharedPassAccount = "seal-pass";
constexpr size_t kPassBytes = 24;

std::string DekSealPath(const Paths& paths, std::string_view project) {
  return filepath::Join({paths.ProjectDir(project), "dek.seal"});
}

std::string EnvPass() { return settings::Value(settings::kSealPass); }

// pass as given; an empty one is replaced by the seal's stored passphrase (made when create
// is set), which holder keeps alive while pass points into it.
Status PassOrStored(const Paths& paths, bool create, std::string_view& pass, SecretBytes& holder) {
  if (!pass.empty()) return Ok();
  auto p = sealPass(paths, create);
  if (!p) return Fail(p.error());
  holder = std::move(*p);
  pass = holder.view();
  return Ok();
}

// The registry record of the seal key pair as made now.
KeyMeta SealKeyRecord() {
  KeyMeta rec;
  rec.ID = kSealKeyID;
  rec.Name = "seal";
  rec.Type = "seal";
  rec.Version = 1;
  rec.CreatedAt = nowUTC();
  return rec;
}

}  // namespace

const Error ErrNoSealPass("vault: 无封装私钥口令");

SealKeychain realSealKeychain() {
  return SealKeychain{
      .use = keychain::AccountHome,
      .get = [](std::string_view account) { return keychain::Get(kService, account); },
      .set = [](std::string_view account, std::string_view secret) { return keychain::Set(kService, account, secret); },
      .del = [](std::string_view account) { return keychain::Delete(kService, account); },
  };
}

SealKeychain& sealKeychain() {
  static SealKeychain kc = realSealKeychain();
  return kc;
}

std::string sealPassAccount(const Paths& paths) {
  std::string clean = filepath::Clean(paths.Root);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(clean.data(), clean.size(), md, &len, EVP_sha256(), nullptr);
  return "seal-pass-" + HexEncode(std::string_view(reinterpret_cast<const char*>(md), 6));
}

SecretBytes sealPassLookup(const Paths& paths) {
  auto& kc = sealKeychain();
  if (kc.use()) {
    for (std::string account : {sealPassAccount(paths), std::string(kSharedPassAccount)}) {
      auto v = kc.get(account);
      if (v && !v->empty()) return std::move(*v);
    }
    return {};
  }
  auto file = ReadWholeFile(paths.sealPassFile());
  if (!file) return {};
  SecretBytes out(TrimSpace(*file));
  crypto::Zero(*file);
  return out;
}

Result<SecretBytes> sealPass(const Paths& paths, bool create) {
  auto& kc = sealKeychain();
  bool use = kc.use();
  if (use) {
    std::string account = sealPassAccount(paths);
    auto v = kc.get(account);
    if (v && !v->empty()) return std::move(*v);
    if (!v && !Is(v.error(), keychain::ErrNotFound))
      return Fail(Errorf("vault: 读封装私钥口令失败（拒绝生成新口令以免覆盖）: %w", v.error()));
    auto shared = kc.get(kSharedPassAccount);
    if (shared && !shared->empty()) {
      (void)kc.set(account, shared->view());
      return std::move(*shared);
    }
    if (!shared && !Is(shared.error(), keychain::ErrNotFound))
      return Fail(Errorf("vault: 读封装私钥口令（旧共享账号）失败: %w", shared.error()));
  } else {
    if (SecretBytes stored = sealPassLookup(paths); !stored.empty()) return stored;
  }
  if (std::string env = EnvPass(); !env.empty()) {
    SecretBytes out(env);
    crypto::Zero(env);
    return out;
  }
  if (!create) return Fail(ErrNoSealPass);
  auto raw = drawRandom(kPassBytes);
  if (!raw) return Fail(raw.error());
  std::string pass = Base64URLEncode(raw->view());
  SecretBytes out(pass);
  if (use) {
    auto s = kc.set(sealPassAccount(paths), pass);
    crypto::Zero(pass);
    if (!s) return Fail(s.error());
    return out;
  }
  if (auto s = fsutil::MkdirAll(paths.sealDir(), 0700); !s) {
    crypto::Zero(pass);
    return Fail(s.error());
  }
  pass += "\n";
  auto s = atomicfile::WriteFile(paths.sealPassFile(), pass, 0600);
  crypto::Zero(pass);
  if (!s) return Fail(s.error());
  return out;
}

Result<bool> SealStatus(const Paths& paths) {
  struct stat st;
  if (stat(paths.sealPub().c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(fsutil::PathError("stat", paths.sealPub(), errno));
}

Status SealEnsure(const Paths& paths) {
  if (auto st = requireKeyUsable(paths, kSealKeyID); !st) return Fail(st.error());
  auto st = SealStatus(paths);
  if (!st) return Fail(st.error());
  if (*st) return Ok();
  auto pass = sealPass(paths, true);
  if (!pass) return Fail(pass.error());
  return SealInit(paths, pass->view());
}

Status SealInit(const Paths& paths, std::string_view pass) {
  if (auto s = fsutil::MkdirAll(paths.sealDir(), 0700); !s) return s;
  struct stat st;
  // A private key already there is never overwritten, even without its public half.
  if (stat(paths.sealPriv().c_str(), &st) == 0) return Fail(fsutil::PathError("open", paths.sealPriv(), EEXIST));
  SecretBytes made;
  if (auto st = PassOrStored(paths, true, pass, made); !st) return Fail(st.error());
  if (auto s = crypto::SM2KeygenPEM(paths.sealPriv(), paths.sealPub(), pass); !s) return s;
  ::chmod(paths.sealPub().c_str(), 0600);
  KeyMeta rec = SealKeyRecord();
  (void)UpsertKey(paths, rec);
  (void)RewrapSealForAll(paths);
  (void)Audit(paths, "seal-init", Json{{"key_id", std::string(kSealKeyID)}});
  return Ok();
}

Status RewrapSealForAll(const Paths& paths) {
  auto master = loadMaster(paths);
  if (!master) return Fail(master.error());
  auto names = osfs::ListSorted(paths.Vault);
  if (!names) return Fail(names.error());
  for (const auto& n : *names) {
    if (n.starts_with(".") || !osfs::IsDir(paths.ProjectDir(n))) continue;
    auto env = ReadWholeFile(paths.dekPath(n));
    if (!env) continue;
    auto dek = crypto::UnwrapEnvelope(*env, master->view());
    if (!dek) continue;
    auto ct = SealWrapDEK(paths, dek->key);
    if (!ct) continue;
    (void)SaveSealWrapped(paths, n, *ct);
  }
  return Ok();
}

Status SealRemove(const Paths& paths) {
  // A vault that cannot be listed could hide projects kept only by dek.seal: refuse then.
  int list_errno = 0;
  auto listed = osfs::ListSorted(paths.Vault, &list_errno);
  if (!listed && list_errno != ENOENT) return Fail(Errorf("vault: 无法列出项目，拒绝解除密钥对: %w", listed.error()));
  std::vector<std::string> names = listed ? *listed : std::vector<std::string>{};
  std::vector<std::string> sealOnly;
  for (const auto& n : names) {
    if (n.starts_with(".") || !osfs::IsDir(paths.ProjectDir(n))) continue;
    if (PathExists(DekSealPath(paths, n)) && !PathExists(paths.dekPath(n))) sealOnly.push_back(n);
  }
  if (!sealOnly.empty())
    return Fail(Errorf("vault: 项目 %v 仅有 dek.seal（无 dek.env）。解除密钥对将导致无法解密，请先确认备份", sealOnly));
  // Signatures made by this pair can never be checked again once it is gone; left in place
  // they would fail every later verification of their project.
  for (const auto& n : names) {
    if (!osfs::IsDir(paths.ProjectDir(n))) continue;
    std::string sig = filepath::Join({paths.ProjectDir(n), "vault.sig"});
    if (::unlink(sig.c_str()) != 0) {
      if (errno == ENOENT) continue;
      return Fail(fsutil::PathError("remove", sig, errno));
    }
    Json f = Json::object();
    f["project"] = n;
    f["reason"] = "seal-remove";
    (void)Audit(paths, "vault-sig-removed", std::move(f));
  }
  ::unlink(paths.sealPriv().c_str());
  ::unlink(paths.sealPub().c_str());
  (void)sealKeychain().del(sealPassAccount(paths));
  ::unlink(paths.sealPassFile().c_str());
  for (const auto& n : names)
    if (osfs::IsDir(paths.ProjectDir(n))) ::unlink(DekSealPath(paths, n).c_str());
  KeyMeta rec = SealKeyRecord();
  rec.Revoked = true;
  rec.Note = "removed";
  (void)UpsertKey(paths, rec);
  (void)Audit(paths, "seal-remove", Json{{"key_id", std::string(kSealKeyID)}});
  return Ok();
}

Result<std::string> SealWrapDEK(const Paths& paths, const SecretBytes& dek) {
  if (auto st = requireKeyUsable(paths, kSealKeyID); !st) return Fail(st.error());
  return crypto::SM2EncryptPEM(paths.sealPub(), dek.view());
}

Status SaveSealWrapped(const Paths& paths, std::string_view project, std::string_view ciphertext) {
  return atomicfile::WriteFile(DekSealPath(paths, project), ciphertext, 0600);
}

Result<SecretBytes> SealUnwrapDEK(const Paths& paths, std::string_view ciphertext, std::string_view pass) {
  if (auto st = requireKeyUsable(paths, kSealKeyID); !st) return Fail(st.error());
  if (!pass.empty()) {
    auto dek = crypto::SM2DecryptPEM(paths.sealPriv(), pass, ciphertext);
    if (!dek) return Fail(Errorf("vault: 封装私钥口令错误或 dek.seal 不匹配: %w", dek.error()));
    return dek;
  }
  std::vector<SecretBytes> candidates;
  if (SecretBytes s = sealPassLookup(paths); !s.empty()) candidates.push_back(std::move(s));
  if (std::string env = EnvPass(); !env.empty()) {
    candidates.emplace_back(env);
    crypto::Zero(env);
  }
  if (std::string p = Passphrase(); !p.empty()) {
    candidates.emplace_back(p);
    crypto::Zero(p);
  }
  if (candidates.empty()) return Fail("vault: 无可用的封装私钥口令");
  std::optional<Error> last;
  for (const auto& c : candidates) {
    auto dek = crypto::SM2DecryptPEM(paths.sealPriv(), c.view(), ciphertext);
    if (dek) return dek;
    last = dek.error();
  }
  return Fail(Errorf(
      "vault: 封装密钥对无法解开本项目的 DEK（密钥对可能被替换）。请用备份的 dek.env 或旧 seal.key 恢复；原始错误: %w",
      *last));
}

Result<std::string> SealSign(const Paths& paths, std::string_view pass, std::string_view digest) {
  SecretBytes stored;
  if (auto st = PassOrStored(paths, false, pass, stored); !st) return Fail(st.error());
  return crypto::SM2SignPEM(paths.sealPriv(), pass, digest);
}

Status SealVerify(const Paths& paths, std::string_view digest, std::string_view signature) {
  return crypto::SM2VerifyPEM(paths.sealPub(), digest, signature);
}

}  // namespace varnox::vault
