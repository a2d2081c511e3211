// The two request-side guards of the gateway, both set by <root>/gateway/guard.json: the
// guard prompt, added to the system part of Anthropic messages, OpenAI chat completions and
// OpenAI responses requests, which tells the model that the workspace files must not leave
// the decrypted workspace; and the image guard, which refuses model requests that carry
// images. The model request road reloads the settings (LoadGuard) on every model request,
// runs deniedImageContent before masking and injectGuardPrompt after it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "gateway/json_value.h"

namespace varnox::gateway {

// The default guard prompt: the guard page's rule block, a blank line and the line that
// points to .varnox-guard.md (eleven lines).
const std::string& DefaultGuardPrompt();

// guard.json as decoded: fields missing from the file are false, empty or absent.
struct guardConfig {
  bool enabled = false;
  std::string prompt;
  std::optional<bool> block_images;
};

// Reads guard.json and installs it whole. A missing file installs the initial state
// (enabled, default prompt, images blocked). A read or decoding error (a member of the wrong
// type included) is returned and the state stays as it was.
Status LoadGuard();

struct GuardPrompt {
  bool on = false;
  std::string text;  // always holds guardtext::kGuardMarker
};
GuardPrompt guardSnapshot();
// The installed guard prompt with its JSON forms, made once per installed guard.json.
struct GuardTexts {
  GuardPrompt prompt;
  std::string quoted;  // JsonString(prompt.text)
  std::string block;   // textBlock(prompt.text)
};
std::shared_ptr<const GuardTexts> guardTexts();
bool guardBlockImages();

struct Injected {
  std::string body;
  bool injected = false;
};
Injected injectGuardPrompt(std::string_view path, std::string_view contentType, std::string_view body);
// The same on body itself: true when the prompt went in (body then holds the new text).
bool injectGuardPromptInPlace(std::string_view path, std::string_view contentType, std::string& body);

using RawObject = std::map<std::string, std::string>;  // member name to raw JSON value
bool injectAnthropicSystem(RawObject& obj, std::string_view guard);
bool injectOpenAIMessages(RawObject& obj, std::string_view guard);
bool injectResponsesInstructions(RawObject& obj, std::string_view guard);
// {"text":<text>,"type":"text"}
std::string textBlock(std::string_view text);

struct ImageVerdict {
  bool deny = false;
  std::string reason;
};
// Refuses a model request that carries an image: a JSON body by its members, a multipart
// body by its parts' media types, any other body by ten text markers.
// With doc, a JSON body's document is the one shared with the masker.
ImageVerdict deniedImageContent(std::string_view path, std::string_view contentType, std::string_view body,
                                SharedDocument* doc = nullptr);
// The reason of the first image found in v at location loc, or empty.
std::string findImageContent(const JsonValue& v, const std::string& loc);

}  // namespace varnox::gateway
