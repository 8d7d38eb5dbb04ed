// The turn guards: before each model call they choose the tools offered, the additions
// to the system prompt and a tool the model must call, from the state of the mission
// (Ask mode, frozen writes, a Task Tree still missing, a memory-archival or cleanup
// step). They shape the request only; the tool dispatch enforces the same rules.
#pragma once
#include <optional>
#include <string>

#include "agent/loop_state.hpp"
#include "core/json.hpp"

namespace varnel::turn {
struct TurnServices;
}

namespace varnel::agent {

struct GuardNode {
  std::string id;
  std::string label;
  std::string description;
};

// Schemas kept or removed by their function name (only when `tools` is an array).
json remove_tools(const json& tools, std::initializer_list<std::string_view> names);
json keep_tools(const json& tools, std::initializer_list<std::string_view> names);

// The notice of an Ask-mode switch, saved as a system task message.
void note_ask_mode_switch(const turn::TurnServices& services, const std::string& task_id, bool entered_ask);

// Sets s.call_tools and s.forced_tool for this call, may append the write-freeze alert
// and the session summary to the conversation, and puts the call's system prompt into
// the first message.
void apply_turn_guards(LoopState& s, const turn::TurnServices& services, const std::optional<GuardNode>& node);

}  // namespace varnel::agent
