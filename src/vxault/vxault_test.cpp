#include "vxault/vxault.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace varnox::vxault {
namespace {

TEST(Root, FromEnvironment) {
  struct Case {
    std::optional<std::string> root;
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {"/tmp/vx-root", "/home/u", "/tmp/vx-root"},
      {"rel/root/", "/home/u", "rel/root/"},  // returned exactly, not cleaned
      {"", "/home/u", "/home/u/.varnox"},     // empty means unset
      {std::nullopt, "/home/u/", "/home/u/.varnox"},
      {std::nullopt, "", ".varnox"},
      {std::nullopt, std::nullopt, ".varnox"},
      {"/tmp/vx-root", std::nullopt, "/tmp/vx-root"},  // one variable changed since the last call
      {std::nullopt, std::nullopt, ".varnox"},
      {std::nullopt, "/home/v", "/home/v/.varnox"},
  };
  for (const auto& c : cases) {
    if (c.root)
      setenv("VARNOX_ROOT", c.root->c_str(), 1);
    else
      unsetenv("VARNOX_ROOT");
    if (c.home)
      setenv("HOME", c.home->c_str(), 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(Root(), c.want) << c.root.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

}  // namespace
}  // namespace varnox::vxault
