#include "vault/store/merkle_internal.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/strfmt.h"
#include "crypto/crypto.h"
#include "vault/store/meta.h"

namespace varnox::vault {
namespace {

std::string H(std::string_view s) { return HexEncode(crypto::SM3(s)); }
std::string Pair(const std::string& a, const std::string& b) {
  return HexEncode(crypto::SM3(*HexDecode(a) + *HexDecode(b)));
}

TEST(MerkleRoot, Shapes) {
  std::string a = H("a"), b = H("b"), c = H("c");
  std::vector<std::string> s = {a, b, c};
  std::sort(s.begin(), s.end());
  // Two more leaves that sort after all three.
  std::string d = "fe" + H("d").substr(2), e = "ff" + H("e").substr(2);
  struct Case {
    const char* name;
    std::vector<std::string> leaves;
    std::string want;
  };
  std::vector<Case> cases = {
      {"none", {}, H("")},
      {"one leaf is returned unhashed", {a}, a},
      {"two", {s[0], s[1]}, Pair(s[0], s[1])},
      {"two in either order", {s[1], s[0]}, Pair(s[0], s[1])},
      {"three pairs the last with itself", {s[2], s[0], s[1]}, Pair(Pair(s[0], s[1]), Pair(s[2], s[2]))},
      {"equal leaves still count twice", {a, a}, Pair(a, a)},
      {"five: three levels, each lone last node paired with itself",
       {s[0], s[1], s[2], d, e},
       Pair(Pair(Pair(s[0], s[1]), Pair(s[2], d)), Pair(Pair(e, e), Pair(e, e)))},
      {"a leaf that is not hex counts as no bytes", {"zz", a}, HexEncode(crypto::SM3(*HexDecode(a)))},
  };
  for (const auto& c : cases) EXPECT_EQ(MerkleRoot(c.leaves), c.want) << c.name;
}

TEST(ProjectRoot, OverNamesAndDecodedRoots) {
  std::string r = H("x");
  EXPECT_EQ(projectRoot({{"_root", r}}), H(std::string("_root") + '\0' + *HexDecode(r)));
  EXPECT_EQ(projectRoot({}), H(""));
  std::string r2 = H("y");
  // Byte order of module names: "_root" (0x5f) sorts after "Zeta" and before "src".
  EXPECT_EQ(
      projectRoot({{"src", r2}, {"_root", r}, {"Zeta", r}}),
      H(std::string("Zeta") + '\0' + *HexDecode(r) + "_root" + '\0' + *HexDecode(r) + "src" + '\0' + *HexDecode(r2)));
}

// Records with one entry per file: the linear builder and reader write and read exactly the
// bytes of the member-by-member form, on a project of 20 000 files.
TEST(PerFileRecords, ManyEntriesSameBytes) {
  Meta m;
  m.ID = "p";
  m.SourceDir = "/src/p";
  m.Modules = {"(root)", "lib"};
  ModuleMerkle mm;
  mm.Module = "lib";
  for (int i = 0; i < 20000; ++i) {
    std::string rel = Sprintf("lib/d%d/f<%d>&\"%d\".txt", i % 97, i, i);
    m.ContentHash[rel] = H(rel);
    mm.Files[rel] = H(rel);
  }
  m.FileCount = 20000;
  auto oldForm = [](const std::map<std::string, std::string>& files) {
    Json o = Json::object();
    for (const auto& [k, v] : files) o[k] = v;
    return o;
  };
  Json want = Json::object();
  want["format"] = m.Format;
  want["id"] = m.ID;
  want["source_dir"] = m.SourceDir;
  want["created_at"] = RFC3339NanoUTC(m.CreatedAt);
  want["updated_at"] = RFC3339NanoUTC(m.UpdatedAt);
  want["file_count"] = m.FileCount;
  want["bytes_plain"] = m.BytesPlain;
  want["modules"] = m.Modules;
  want["content_hashes"] = oldForm(m.ContentHash);
  want["vault_hash"] = m.VaultHash;
  want["key_id"] = m.KeyID;
  want["key_version"] = m.KeyVersion;
  std::string text = JsonRecord(MetaJson(m));
  EXPECT_EQ(text, JsonRecord(want));
  auto back = ParseMeta(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ContentHash, m.ContentHash);
  EXPECT_EQ(JsonRecord(MetaJson(*back)), text);

  Json wantMerkle = Json::object();
  wantMerkle["module"] = mm.Module;
  wantMerkle["files"] = oldForm(mm.Files);
  wantMerkle["root"] = mm.Root;
  std::string mtext = JsonRecord(ModuleMerkleJson(mm));
  EXPECT_EQ(mtext, JsonRecord(wantMerkle));
  auto mback = ParseModuleMerkle(mtext);
  ASSERT_TRUE(mback) << mback.error().message();
  EXPECT_EQ(mback->Files, mm.Files);
}

}  // namespace
}  // namespace varnox::vault
