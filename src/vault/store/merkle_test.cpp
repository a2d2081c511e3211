#include "vault/store/merkle_internal.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/crypto.h"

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
      {"three pairs the last with itself", {s[2], s[0], s[1]},
       Pair(Pair(s[0], s[1]), Pair(s[2], s[2]))},
      {"equal leaves still count twice", {a, a}, Pair(a, a)},
  };
  for (const auto& c : cases) EXPECT_EQ(MerkleRoot(c.leaves), c.want) << c.name;
}

TEST(ProjectRoot, OverNamesAndDecodedRoots) {
  std::string r = H("x");
  EXPECT_EQ(projectRoot({{"_root", r}}), H(std::string("_root") + '\0' + *HexDecode(r)));
  EXPECT_EQ(projectRoot({}), H(""));
  std::string r2 = H("y");
  // Byte order of module names: "_root" (0x5f) sorts after "Zeta" and before "src".
  EXPECT_EQ(projectRoot({{"src", r2}, {"_root", r}, {"Zeta", r}}),
            H(std::string("Zeta") + '\0' + *HexDecode(r) + "_root" + '\0' + *HexDecode(r) +
              "src" + '\0' + *HexDecode(r2)));
}

}  // namespace
}  // namespace varnox::vault
