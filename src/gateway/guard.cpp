#include "gateway/guard.h"

#include <array>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "gateway/config_files.h"
#include "gateway/families.h"
#include "gateway/mediatype.h"
#include "gateway/multipart.h"
#include "guardtext/guardtext.h"

namespace varnox::gateway {

namespace {

using guardtext::kGuardMarker;

struct GuardState {
  std::shared_mutex mu;
  guardConfig cfg{.enabled = true};
  std::shared_ptr<const GuardTexts> texts;  // made from cfg when first asked for
};

GuardState& guardState() {
  static GuardState s;
  return s;
}

constexpr std::array<std::string_view, 6> kImageMembers = {"image_url", "input_image", "image",
                                                           "images",    "inline_data", "inlineData"};
constexpr std::array<std::string_view, 4> kImageTypes = {"image", "image_url", "input_image", "image_file"};
constexpr std::array<std::string_view, 3> kMediaTypeMembers = {"media_type", "mime_type", "mimeType"};
constexpr std::array<std::string_view, 10> kTextMarkers = {
    R"("image_url")",          R"("input_image")",       R"("inline_data")",        R"("inlineData")",
    R"("type":"image")",       R"("type": "image")",     R"("type":"input_image")", "data:image/",
    R"("media_type":"image/)", R"("mime_type":"image/)",
};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view s) {
  for (auto w : list)
    if (w == s) return true;
  return false;
}

bool isNullOrEmpty(const std::string& raw) { return raw.empty() || raw == "null" || raw == "\"\""; }

// A raw value that is a JSON string, decoded.
std::optional<std::string> rawString(std::string_view raw) {
  if (raw.empty() || raw[0] != '"') return std::nullopt;
  auto v = ParseJsonDocument(raw);
  if (!v || !v->isString()) return std::nullopt;
  return v->text;
}

// The elements of a raw array of objects, or none.
std::optional<std::vector<std::string>> rawObjectArray(std::string_view raw) {
  auto items = DecodeRawArray(raw);
  if (!items) return std::nullopt;
  for (const auto& it : *items)
    if (it.empty() || it[0] != '{') return std::nullopt;
  return std::move(*items);
}

std::string joinArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

// A string gets "\n\n" and the guard; an array of objects gets the text block at its end.
bool appendToContent(std::string& raw, const GuardTexts& g, bool allowArray) {
  if (auto s = rawString(raw)) {
    // The quoted form of s + "\n\n" + guard, from the guard's quoted form made once: a line
    // feed ends any byte sequence, so the texts on either side of it are escaped alone.
    s->append("\n\n");
    raw = JsonString(*s);
    raw.pop_back();
    raw.append(g.quoted, 1);
    return true;
  }
  if (!allowArray) return false;
  auto items = rawObjectArray(raw);
  if (!items) return false;
  items->push_back(g.block);
  raw = joinArray(*items);
  return true;
}

// The forms of a guard text, for the entry points that take the text alone.
GuardTexts textsOf(std::string_view guard) {
  return GuardTexts{GuardPrompt{true, std::string(guard)}, JsonString(guard), textBlock(guard)};
}

bool anthropicSystem(RawObject& obj, const GuardTexts& g) {
  auto it = obj.find("system");
  if (it == obj.end() || isNullOrEmpty(it->second)) {
    obj["system"] = g.quoted;
    return true;
  }
  return appendToContent(it->second, g, true);
}

bool openAIMessages(RawObject& obj, const GuardTexts& g) {
  auto it = obj.find("messages");
  if (it == obj.end()) return false;
  auto messages = rawObjectArray(it->second);
  if (!messages) return false;
  for (size_t i = messages->size(); i-- > 0;) {
    auto msg = DecodeRawObject((*messages)[i]);
    if (!msg) return false;
    auto role = msg->find("role");
    if (role == msg->end() || rawString(role->second) != "system") continue;
    auto content = msg->find("content");
    if (content == msg->end() || !appendToContent(content->second, g, true)) return false;
    (*messages)[i] = EncodeRawObject(*msg);
    it->second = joinArray(*messages);
    return true;
  }
  messages->push_back("{\"content\":" + g.quoted + ",\"role\":\"system\"}");
  it->second = joinArray(*messages);
  return true;
}

bool responsesInstructions(RawObject& obj, const GuardTexts& g) {
  auto it = obj.find("instructions");
  if (it == obj.end() || isNullOrEmpty(it->second)) {
    obj["instructions"] = g.quoted;
    return true;
  }
  return appendToContent(it->second, g, false);
}

}  // namespace

const std::string& DefaultGuardPrompt() {
  static const std::string text = std::string(guardtext::RuleBlock()) + "\n" +
                                  "开始工作前，请先阅读工作区根目录下的 `.varnox-guard.md`，其内容与以上规则一致。";
  return text;
}

Status LoadGuard() {
  std::string path = gatewayFile("guard.json");
  int err = 0;
  auto text = fsutil::ReadFile(path, &err);
  guardConfig cfg;
  if (!text) {
    if (err != ENOENT) return Fail(text.error());
    cfg.enabled = true;
  } else {
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded()) return Fail(Errorf("gateway: guard.json 解析失败: %s", "invalid JSON"));
    if (!j.is_null()) {
      if (!j.is_object()) return Fail("gateway: guard.json 解析失败: not an object");
      auto wrongType = [](const char* member) {
        return Fail(Errorf("gateway: guard.json 解析失败: %s has the wrong type", member));
      };
      if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return wrongType("enabled");
        cfg.enabled = it->get<bool>();
      }
      if (auto it = j.find("prompt"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return wrongType("prompt");
        cfg.prompt = it->get<std::string>();
      }
      if (auto it = j.find("block_images"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return wrongType("block_images");
        cfg.block_images = it->get<bool>();
      }
    }
  }
  GuardState& s = guardState();
  std::unique_lock lock(s.mu);
  s.cfg = std::move(cfg);
  s.texts.reset();
  return Ok();
}

namespace {

GuardPrompt promptOf(const guardConfig& cfg) {
  if (!cfg.enabled) return {};
  std::string text(TrimSpace(cfg.prompt));
  if (text.empty()) text = DefaultGuardPrompt();
  if (text.find(kGuardMarker) == std::string::npos) text = std::string(kGuardMarker) + "\n" + text;
  return GuardPrompt{true, std::move(text)};
}

}  // namespace

std::shared_ptr<const GuardTexts> guardTexts() {
  GuardState& s = guardState();
  {
    std::shared_lock lock(s.mu);
    if (s.texts) return s.texts;
  }
  std::unique_lock lock(s.mu);
  if (!s.texts) {
    GuardPrompt p = promptOf(s.cfg);
    auto t = std::make_shared<GuardTexts>();
    if (p.on) *t = textsOf(p.text);
    s.texts = std::move(t);
  }
  return s.texts;
}

GuardPrompt guardSnapshot() { return guardTexts()->prompt; }

bool guardBlockImages() {
  GuardState& s = guardState();
  std::shared_lock lock(s.mu);
  return s.cfg.block_images.value_or(true);
}

std::string textBlock(std::string_view text) { return "{\"text\":" + JsonString(text) + ",\"type\":\"text\"}"; }

bool injectAnthropicSystem(RawObject& obj, std::string_view guard) { return anthropicSystem(obj, textsOf(guard)); }

bool injectOpenAIMessages(RawObject& obj, std::string_view guard) { return openAIMessages(obj, textsOf(guard)); }

bool injectResponsesInstructions(RawObject& obj, std::string_view guard) {
  return responsesInstructions(obj, textsOf(guard));
}

bool injectGuardPromptInPlace(std::string_view path, std::string_view contentType, std::string& body) {
  auto texts = guardTexts();
  const GuardTexts& g = *texts;
  if (!g.prompt.on || body.empty() || !isModelPath(path)) return false;
  std::string ct = LowerASCII(contentType);
  if (!ct.empty() && ct.find("json") == std::string::npos) return false;
  if (body.find(kGuardMarker) != std::string::npos) return false;
  auto obj = DecodeRawObject(body);
  if (!obj) return false;
  bool ok = false;
  if (path.ends_with("/messages") || path.starts_with("/v1/messages"))
    ok = anthropicSystem(*obj, g);
  else if (path.ends_with("/chat/completions"))
    ok = openAIMessages(*obj, g);
  else if (path.ends_with("/responses"))
    ok = responsesInstructions(*obj, g);
  if (!ok) return false;
  body = EncodeRawObject(*obj);
  return true;
}

Injected injectGuardPrompt(std::string_view path, std::string_view contentType, std::string_view body) {
  Injected out{std::string(body), false};
  out.injected = injectGuardPromptInPlace(path, contentType, out.body);
  return out;
}

namespace {

// findImageContent with the location built in place: a segment is appended before a member
// or element is looked at and taken off after it, so no location text is made per node.
bool findImage(const JsonValue& v, std::string& loc) {
  size_t keep = loc.size();
  if (v.isArray()) {
    for (size_t i = 0; i < v.items.size(); ++i) {
      loc.append("[").append(std::to_string(i)).append("]");
      if (findImage(v.items[i], loc)) return true;
      loc.resize(keep);
    }
    return false;
  }
  if (!v.isObject()) return false;
  for (const auto& [name, value] : v.members) {
    if (among(kImageMembers, name)) {
      loc.append("/").append(name);
      return true;
    }
    if (name == "type" && value.isString() && among(kImageTypes, LowerASCII(TrimSpace(value.text)))) {
      loc.append("/type=").append(value.text);
      return true;
    }
    if (among(kMediaTypeMembers, name) && value.isString() && LowerASCII(TrimSpace(value.text)).starts_with("image/")) {
      loc.append("/").append(name).append("=").append(value.text);
      return true;
    }
    loc.append("/").append(name);
    if (findImage(value, loc)) return true;
    loc.resize(keep);
  }
  return false;
}

}  // namespace

std::string findImageContent(const JsonValue& v, const std::string& loc) {
  std::string at = loc;
  return findImage(v, at) ? at : std::string();
}

ImageVerdict deniedImageContent(std::string_view path, std::string_view contentType, std::string_view body,
                                SharedDocument* doc) {
  if (!guardBlockImages() || body.empty() || !isModelPath(path)) return {};
  std::optional<SharedDocument> own;
  if (!doc || doc->body().data() != body.data() || doc->body().size() != body.size()) doc = &own.emplace(body);
  if (const auto& v = doc->Get()) {
    std::string reason = findImageContent(*v, "");
    if (!reason.empty()) return {true, std::move(reason)};
    return {};
  }
  // Raw image bytes in a multipart part hold no text marker: the part's media type tells.
  if (auto mt = ParseMediaType(TrimSpace(contentType)); mt && mt->type.starts_with("multipart/")) {
    auto b = mt->params.find("boundary");
    if (b != mt->params.end() && !b->second.empty()) {
      MultipartReader reader(body, b->second);
      for (size_t i = 0;; ++i) {
        auto part = reader.Next(body.size());
        if (!part || !*part) break;
        std::string loc = "multipart[" + std::to_string(i) + "]";
        if (auto ct = (*part)->header.Get("Content-Type")) {
          std::string written(TrimSpace(*ct));
          auto pmt = ParseMediaType(written);
          std::string type = pmt ? pmt->type : LowerASCII(written);
          if (type.starts_with("image/")) return {true, loc + "/content-type=" + type};
        }
        if (auto pv = ParseJsonDocument((*part)->content)) {
          std::string reason = findImageContent(*pv, loc);
          if (!reason.empty()) return {true, std::move(reason)};
        }
      }
    }
  }
  for (std::string_view marker : kTextMarkers)
    if (body.find(marker) != std::string_view::npos) return {true, "text-marker:" + std::string(marker)};
  return {};
}

}  // namespace varnox::gateway
