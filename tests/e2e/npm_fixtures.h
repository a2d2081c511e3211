// The npm packages the whole-program tests run unmodified (the vendors' SDKs, real coding
// agents): each set installed once per build tree from its committed lockfile, under a file
// lock because tests that need it start together; or the reason npm cannot install it.
#pragma once

#include <string>
#include <vector>

#include "platform/process.h"

namespace e2e {

// npm ci of the package.json + package-lock.json in the source folder src_rel into
// <build>/dest, unless the lockfile there is the same and every path of ready exists;
// extra files of src_rel are copied beside them. The install folder, or empty with *why.
inline std::string NpmInstall(const std::string& src_rel, const std::string& dest,
                              const std::vector<std::string>& extra_files, const std::vector<std::string>& ready,
                              const std::string& npm_flags, std::string* why) {
  const std::string src = std::string(VARNOX_SOURCE_DIR) + "/" + src_rel;
  const std::string dir = std::string(VARNOX_BINARY_DIR) + "/" + dest;
  std::string stale = "! cmp -s package-lock.json '" + src + "/package-lock.json'";
  for (const auto& r : ready) stale += " || [ ! -e '" + r + "' ]";
  std::string script = "set -e\nmkdir -p '" + dir + "'\ncd '" + dir + "'\n";
  for (const auto& f : extra_files) script += "cp '" + src + "/" + f + "' .\n";
  script += "if " + stale + "; then\n  cp '" + src + "/package.json' '" + src + "/package-lock.json' .\n" +
            "  npm_config_cache='" + dir + "/.cache' npm ci " + npm_flags + " --no-audit --no-fund 2>&1\n" +
            "  rm -rf .cache\nfi\n";  // the download cache is as large again as what it installed
  auto r = varnox::platform::Run(
      {.argv = {"/usr/bin/flock", dir + ".lock", "/bin/sh", "-c", script},
       .timeout = std::chrono::minutes(10),
       .env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + std::string(VARNOX_BINARY_DIR)}});
  if (!r || r->exit_code != 0) {
    std::string said = r ? r->out + r->err : r.error().message();
    *why = "npm cannot install " + src_rel + ": " + said.substr(said.size() > 600 ? said.size() - 600 : 0);
    return "";
  }
  why->clear();
  return dir;
}

// The vendors' SDKs (openai, @anthropic-ai/sdk) with the client scripts of tests/e2e/sdk.
inline std::string SDKNodeDir(std::string* why) {
  return NpmInstall("tests/e2e/sdk", "tests/e2e/sdk-node", {"clients.mjs", "agent_calls.mjs"},
                    {"node_modules/openai/package.json", "node_modules/@anthropic-ai/sdk/package.json"}, "", why);
}

// The coding agents of tests/agents (no install scripts run: claude's native binary is run
// from its platform package, codex's wrapper finds its own): node_modules/, or empty.
inline std::string AgentModules(std::string* why) {
  std::string dir = NpmInstall("tests/agents", "agents-npm", {},
                               {"node_modules/.bin/codex", "node_modules/@anthropic-ai/claude-code/cli-wrapper.cjs",
                                "node_modules/jsonc-parser"},
                               "--ignore-scripts", why);
  return dir.empty() ? "" : dir + "/node_modules/";
}

}  // namespace e2e
