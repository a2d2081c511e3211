// Providers: named model-vendor accounts (an OpenAI- or Anthropic-style endpoint, optionally
// an Anthropic-compatible second one, a key and a default model) kept sealed in
// <root>/gateway/providers.json, eight built-in presets, and the operations that copy a
// provider into the upstream settings (UseProvider), fill a family's fallback chain
// (SetFallbacks) and keep upstreams.json in step with the store (EditProvider,
// RemoveProvider). Every read-modify-write holds the gateway's ConfigLock. The provider
// commands call these; the request road calls rewriteModelField.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "gateway/https_client.h"

namespace varnox::gateway {

struct Provider {
  std::string id;
  std::string name;
  std::string family;
  std::string base_url;
  std::string anthropic_url;
  std::string api_key;
  std::string model;

  // Its own family when base_url is set; "anthropic" too when anthropic_url is set.
  bool ServesFamily(std::string_view family) const;
  // anthropic_url (or base_url when empty) for "anthropic"; base_url otherwise.
  std::string URLForFamily(std::string_view family) const;
};

// {"id","name","family","base_url"[,"anthropic_url"][,"api_key"][,"model"]}
Json ProviderJson(const Provider& p);

std::string providersPath();
std::vector<Provider> Presets();

Result<std::vector<Provider>> LoadProviders();
Status SaveProviders(const std::vector<Provider>& list);
Status validateProvider(const Provider& p);
Status AddProvider(const Provider& p);
Status RemoveProvider(std::string_view id);
// None also when the store cannot be read.
std::optional<Provider> FindProvider(std::string_view id);
// model: none = the provider's own model; a text (trimmed; empty = no rewriting).
Result<Provider> UseProvider(std::string_view id, const std::optional<std::string>& model);

struct ProviderEdit {
  std::optional<std::string> name, family, base_url, anthropic_url, api_key, model;
};
Result<Provider> EditProvider(std::string_view id, const ProviderEdit& edit);
Status SetFallbacks(std::string_view family, const std::vector<std::string>& ids);

struct ModelRewrite {
  std::string body;
  std::string old_model;
  bool replaced = false;
};
ModelRewrite rewriteModelField(std::string_view body, std::string_view contentType, std::string_view model);

// Limits of the model-list fetch.
inline constexpr std::chrono::seconds kModelsTimeout{15};
inline constexpr size_t kModelsMaxBody = 4 << 20;

// GET <base URL less one "/">/models with the key; the sorted non-empty model ids. tls null:
// the system roots.
Result<std::vector<std::string>> FetchProviderModels(std::string_view base_url, std::string_view key,
                                                     const TLSClientConfig* tls = nullptr);
Status CheckProviderEgress(const Provider& p);

}  // namespace varnox::gateway
