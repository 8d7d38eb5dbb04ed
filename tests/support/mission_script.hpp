// The test that tells a whole mission's own requests from its side calls (the memory
// extraction); its turns are scripted with support/fake_llm_server.hpp's calls_turn.
#pragma once
#include "core/json.hpp"
#include "support/fake_llm_server.hpp"

namespace varnel::testing {

// The mission's requests offer task_complete; the side calls offer no tools.
inline bool offers_completion(const json& body) {
  if (!body.contains("tools") || !body["tools"].is_array()) return false;
  for (const auto& t : body["tools"])
    if (t["function"].value("name", "") == "task_complete") return true;
  return false;
}

}  // namespace varnel::testing
