// A chat request's straightforward serialisation, built as JSON and dumped: the form the
// bodies the model client writes are held to, byte for byte.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace varnel::testing {

inline constexpr const char* kImageOmittedText = "[Image omitted: current model key is not marked vision-capable.]";

// The list as a key without vision is sent it: each content list becomes its text parts'
// texts and a notice per image, one per line.
inline json messages_for_key(json messages, bool vision) {
  if (vision || !messages.is_array()) return messages;
  for (auto& m : messages) {
    if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
    std::string joined;
    bool first = true;
    for (const auto& part : m["content"]) {
      if (!part.is_object() || !part.contains("type") || !part["type"].is_string()) continue;
      std::optional<std::string> piece;
      if (part["type"] == "image_url")
        piece = kImageOmittedText;
      else if (part["type"] == "text" && part.contains("text") && part["text"].is_string())
        piece = part["text"].get<std::string>();
      if (!piece) continue;
      if (!first) joined += "\n";
      joined += *piece;
      first = false;
    }
    m["content"] = joined;
  }
  return messages;
}

inline std::string request_body(const json& messages, const json& tools, const std::optional<std::string>& model,
                                bool stream, const std::optional<std::string>& forced = std::nullopt) {
  json body = json::object();
  body["messages"] = messages;
  body["max_tokens"] = 8192;
  body["stream"] = stream;
  if (model) body["model"] = *model;
  if (!tools.is_null()) {
    body["tools"] = tools;
    if (forced) body["tool_choice"] = {{"type", "function"}, {"function", {{"name", *forced}}}};
  }
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace varnel::testing
