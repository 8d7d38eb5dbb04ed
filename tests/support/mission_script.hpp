// Scripted model turns for whole-mission tests: each turn a list of tool calls, and the
// test that tells a mission's own requests from its side calls (the memory extraction).
#pragma once
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/fake_llm_server.hpp"

namespace varnel::testing {

struct Call {
  std::string name;
  json args;
};

// The streamed reply of turn `turn` making `calls`, ids "t<turn>_<i>".
inline FakeReply calls_turn(int turn, const std::vector<Call>& calls) {
  std::vector<SseStep> s;
  for (std::size_t i = 0; i < calls.size(); ++i)
    s.push_back(tool_call_delta(static_cast<int>(i), "t" + std::to_string(turn) + "_" + std::to_string(i),
                                calls[i].name, calls[i].args.dump()));
  s.push_back(finish("tool_calls"));
  s.push_back(done());
  return sse(s);
}

// The mission's requests offer task_complete; the side calls offer no tools.
inline bool offers_completion(const json& body) {
  if (!body.contains("tools") || !body["tools"].is_array()) return false;
  for (const auto& t : body["tools"])
    if (t["function"].value("name", "") == "task_complete") return true;
  return false;
}

}  // namespace varnel::testing
