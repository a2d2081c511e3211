// `keys list|rotate|rekey|heal-dek|revoke`: the key registry as lines of id, type, project,
// version and state; rotation of a key's wrapping or version, replacement of a project's
// data key, rewriting of a lost dek.env from dek.seal, and revocation of one key. No key
// material is printed.
#include <cstdio>

#include "base/strfmt.h"
#include "cli/commands.h"
#include "crypto/crypto.h"
#include "gateway/token.h"
#include "vault/home/vault_audit.h"
#include "vault/keys/dek_access.h"
#include "vault/keys/key_registry.h"
#include "vault/lifecycle/dek_rotation.h"

namespace varnox::cli {
namespace {

Status keysList(const vault::Paths& p) {
  auto keys = vault::ListKeys(p);
  if (!keys) return Fail(keys.error());
  if (keys->empty()) {
    Fprintf(stdout, "(no keys)\n");
    return Ok();
  }
  for (const auto& k : *keys) {
    std::string flags;
    if (k.Revoked) flags += " REVOKED";
    if (!k.Rotatable) flags += " FIXED";
    std::string wrap;
    if (k.Type == "dek" && !k.Project.empty()) {
      auto w = vault::DEKWrapState(p, k.Project);
      if (w.env && w.seal)
        wrap = " wrap=env+seal";
      else if (w.seal)
        wrap = " wrap=seal-only";
      else if (w.env)
        wrap = " wrap=env-only";
    }
    Fprintf(stdout, "%-16s type=%-12s project=%s v%d rotatable=%v%s%s\n", k.ID, k.Type, k.Project, k.Version,
            k.Rotatable, flags, wrap);
  }
  return Ok();
}

Status keysRotate(const vault::Paths& p, const Words& words) {
  if (words.size() < 2) return Fail("usage: varnox keys rotate <id>");
  const std::string& id = words[1];
  auto keys = vault::ListKeys(p);
  if (!keys) return Fail(keys.error());
  const vault::KeyMeta* found = nullptr;
  for (const auto& k : *keys)
    if (k.ID == id) {
      found = &k;
      break;
    }
  if (!found) return Fail(Sprintf("keys: 无 %s", id));
  if (!found->Rotatable) return Fail(Sprintf("keys: %s 固定不可轮换（%s）", found->ID, found->Note));
  if (found->Type == "dek" && !found->Project.empty()) {
    if (auto s = vault::RotateDEK(p, found->Project); !s) return s;
    Fprintf(stdout, "rotated %s 封装层（DEK 不变）。需换 DEK 本体请用 keys rekey %s\n", found->ID, found->ID);
    return Ok();
  }
  vault::KeyMeta next = *found;
  next.Version += 1;
  next.CreatedAt = vault::nowUTC();
  next.Revoked = false;
  next.Note = "rotated";
  if (next.Type == "gateway-token") {
    // The new token is in force before the registry changes; a failed rotation changes neither.
    Warnings warnings;
    auto tok = gateway::RotateToken(&warnings);
    PrintWarnings(warnings);
    if (!tok) return Fail(Errorf("keys: 重铸网关 Bearer 失败: %w", tok.error()));
    crypto::Zero(*tok);
    if (auto s = vault::UpsertKey(p, next); !s) return s;
    Json rec;
    rec["key_id"] = next.ID;
    rec["type"] = next.Type;
    rec["version"] = next.Version;
    rec["restart_required"] = true;
    (void)vault::Audit(p, "key-rotate", std::move(rec));
    Fprintf(stdout, "rotated %s → v%d（Bearer 已重铸；重启网关后旧 token 才失效）\n", next.ID, next.Version);
    return Ok();
  }
  if (auto s = vault::UpsertKey(p, next); !s) return s;
  Fprintf(stdout, "rotated %s → v%d（材料请 rekey 重封）\n", next.ID, next.Version);
  return Ok();
}

// "dek-demo" and "demo" both name the project demo; only one leading "dek-" is taken off.
std::string projectOfKeyWord(const std::string& word) {
  if (word.size() > 3 && word.starts_with("dek-")) return word.substr(4);
  return word;
}

Status keysRekey(const vault::Paths& p, const Words& words) {
  if (words.size() < 2) return Fail("usage: varnox keys rekey dek-<project>");
  std::string project = projectOfKeyWord(words[1]);
  auto n = vault::RekeyDEK(p, project);
  if (!n) return Fail(n.error());
  Fprintf(stdout, "rekeyed %s：新 DEK，重加密 %d 个对象（已自动备份）\n", project, *n);
  return Ok();
}

Status keysHealDEK(const vault::Paths& p, const Words& words) {
  if (words.size() < 2) return Fail("usage: varnox keys heal-dek <project>|dek-<project>");
  std::string project = projectOfKeyWord(words[1]);
  if (auto s = vault::HealDEK(p, project); !s) return s;
  Fprintf(stdout, "healed %s：dek.env 已从 dek.seal 补写（已自动备份）\n", project);
  return Ok();
}

Status keysRevoke(const vault::Paths& p, const Words& words) {
  if (words.size() < 2) return Fail("usage: varnox keys revoke <id>");
  if (auto s = vault::RevokeKey(p, words[1]); !s) return s;
  Fprintf(stdout, "revoked %s\n", words[1]);
  return Ok();
}

}  // namespace

Status cmdKeys(const Words& words) {
  if (words.empty()) return Fail("usage: varnox keys list|rotate|rekey dek-<proj>|heal-dek <proj>|revoke <id>");
  auto p = paths();
  if (!p) return Fail(p.error());
  const std::string& sub = words[0];
  if (sub == "list") return keysList(*p);
  if (sub == "rotate") return keysRotate(*p, words);
  if (sub == "rekey") return keysRekey(*p, words);
  if (sub == "heal-dek") return keysHealDEK(*p, words);
  if (sub == "revoke") return keysRevoke(*p, words);
  return Fail("keys: 未知子命令");
}

}  // namespace varnox::cli
