// The configuration writers of the managed files, one per agent file, and their helpers.
// Internal to agentconf (the registry wires them into the adapters; tests call them directly).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agentconf/agentconf.h"
#include "agentconf/toml_edit.h"

namespace varnox::agentconf {

using Current = std::optional<std::string>;

// BaseURL trimmed, every trailing "/" removed.
std::string gatewayBase(const Target& t);

Result<std::string> writeCodex(const Current& cur, const Target& t);
Result<std::string> writeKimi(const Current& cur, const Target& t);
Result<std::string> writeMiniMax(const Current& cur, const Target& t);
Result<std::string> writeClaude(const Current& cur, const Target& t);
Result<std::string> writeTuvo(const Current& cur, const Target& t);
Result<std::string> writePiModels(const Current& cur, const Target& t);
Result<std::string> writePiSettings(const Current& cur, const Target& t);
Result<std::string> writeWorkBuddy(const Current& cur, const Target& t);
Result<std::string> writeZCode(const Current& cur, const Target& t);

// MiniMax: the model defaultModel names (after its last "/"), else the first managed model.
std::string miniMaxModelID(const Lines& lines);
// MiniMax: the light model after the last "/" of defaultLightModel, or empty.
std::string miniMaxLightModel(const Lines& lines);

// WorkBuddy: the model or "varnox-model"; the model entry; the fresh document.
std::string workBuddyModel(const Target& t);
std::string workBuddyModelJSON(const Target& t);
std::string workBuddyFresh(const Target& t);

using WireTable = std::map<std::string, std::string>;
// ZCode's template file: ZCODE_BUILTIN_PROVIDER_CONFIG_FILE trimmed, else the app's own.
std::string zcodeTemplateFile();
// A copy of the built-in 20-entry table overlaid by the template file's rules.
WireTable zcodeTemplateWireTypes();
// The wire type of provider rule i of doc.
Result<std::string> zcodeRuleWireType(std::string_view doc, size_t i, const WireTable& table);
// The endpoint for a wire type.
Result<std::string> zcodeGatewayBase(std::string_view wire, const Target& t);
std::string zcodeFreshConfig(const Target& t);

}  // namespace varnox::agentconf
