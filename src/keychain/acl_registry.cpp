#include "keychain/acl_registry.h"

#include <fstream>
#include <map>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/json.h"
#include "keychain/keychain.h"
#include "vxault/vxault.h"

namespace varnox::keychain {
namespace {

std::string Key(std::string_view service, std::string_view account) {
  std::string k(service);
  k.push_back('\x1f');
  k.append(account);
  return k;
}

// A missing, unreadable or undecodable file is an empty registry.
std::map<std::string, Json> Load() {
  std::map<std::string, Json> out;
  std::ifstream in(ACLRegistryPath(), std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto doc = ParseJson(ss.str(), "keychain: ");
  if (!doc || !doc->is_object()) return out;
  for (auto& [k, v] : doc->items()) out[k] = v;
  return out;
}

// Replaced whole, so a reader never meets a half-written registry.
void Save(const std::map<std::string, Json>& entries) {
  Json doc = Json::object();
  for (const auto& [k, v] : entries) doc[k] = v;
  (void)atomicfile::WriteFile(ACLRegistryPath(), WriteJson(doc, {.indent = true, .sort_keys = true}), 0600);
}

}  // namespace

std::string ACLRegistryPath() { return vxault::Root() + "/keystore/keychain-acl.json"; }

std::pair<int, int> ReadACLStats() {
  auto entries = Load();
  int marked = 0;
  for (const auto& [k, v] : entries)
    if (v.is_boolean() && v.get<bool>()) ++marked;
  return {marked, static_cast<int>(entries.size())};
}

void markACL(std::string_view service, std::string_view account) {
  auto entries = Load();
  auto& v = entries[Key(service, account)];
  if (v.is_boolean() && v.get<bool>()) return;
  v = true;
  Save(entries);
}

void unmarkACL(std::string_view service, std::string_view account) {
  auto entries = Load();
  auto it = entries.find(Key(service, account));
  if (it == entries.end() || !it->second.is_boolean() || !it->second.get<bool>()) return;
  entries.erase(it);
  Save(entries);
}

}  // namespace varnox::keychain
