// How the phone's frames are read: a member counts as text only when it is a JSON
// string; missing, null or any other type is the empty text.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace varnel::relay {

inline std::string frame_text(const json& frame, std::string_view key) {
  if (!frame.is_object()) return {};
  auto it = frame.find(key);
  return it != frame.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace varnel::relay
