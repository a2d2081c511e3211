#include "vault/store/objects_internal.h"

#include <gtest/gtest.h>

namespace varnox::vault {
namespace {

std::vector<std::string> Lookup(const objectCandidateIndex& index, const FileEntry& e) {
  auto it = index.find(objectIndexKey(e.Module, e.SM3));
  if (it != index.end() && !it->second.empty()) return it->second;
  return {e.Path};
}

// The shared-object index holds only contents of two or more paths, yet every entry looks
// up the candidates (and their order) the whole index gives it.
TEST(ObjectIndex, SharedIndexLooksUpAsTheWholeOne) {
  Manifest man;
  auto add = [&](std::string path, std::string module, std::string sum) {
    man.Files.push_back({.Path = std::move(path), .Module = std::move(module), .Size = 0, .SM3 = std::move(sum)});
  };
  add("b/3", "b", "s1");
  add("a/1", "a", "s1");  // the same content in another module: another object
  add("a/2", "a", "s2");
  add("a/0", "a", "s1");  // shares a/1's object, later in the manifest
  add("b/1", "b", "s9");
  add("a/9", "a", "s1");
  add("b/2", "b", "s1");
  auto whole = buildObjectCandidateIndex(man);
  auto shared = buildSharedObjectCandidateIndex(man);
  EXPECT_EQ(shared.size(), 2u);
  for (const auto& e : man.Files) EXPECT_EQ(Lookup(shared, e), Lookup(whole, e)) << e.Path;
  EXPECT_EQ(Lookup(shared, man.Files[1]), (std::vector<std::string>{"a/1", "a/0", "a/9"}));

  // A module name with a NUL in a damaged manifest: two different pairs, one key.
  add("x", std::string("a\0s", 3), "2");
  add("y", "a", std::string("s\0", 2) + "2");
  whole = buildObjectCandidateIndex(man);
  shared = buildSharedObjectCandidateIndex(man);
  for (const auto& e : man.Files) EXPECT_EQ(Lookup(shared, e), Lookup(whole, e)) << e.Path;
  EXPECT_EQ(Lookup(shared, man.Files.back()), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace varnox::vault
