// What one chat turn offers the model: the system prompt (persona or light coding), the
// tool schemas and the iteration limit, chosen by the kind of the latest user message.
// Built once per turn on the turn's thread; the parts are pure but for the listing call
// and the skills lookup.
#pragma once
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/runtime.hpp"
#include "turn/turn_services.hpp"

namespace varnel::chat {

enum class ChatMode { Full, LightCoding };

struct ChatPrompt {
  std::string system_prompt;
  json tools = json::array();
  std::int32_t max_iterations = 15;
};

// The slim coding tool set of the turn's table (its code-change entries), in the order it is offered.
std::vector<std::string> light_chat_tools(const protocol::ToolTable& table);
ChatMode chat_mode_for(const std::string& last_user_message);

// "2025-03-02 14:05 +08:00": local time with its UTC offset.
std::string chat_time_text(std::time_t now);
// "\n\nWORKSPACE: …\nFILE LISTING:\n…" with the first 30 lines of the listing.
std::string workspace_block(const std::string& folder, const std::string& listing);
// "\n\n📚 SKILL REFERENCE:\n…", or "" for no skills.
std::string skill_block(const std::string& skills);
std::string persona_prompt(const std::string& time, const std::string& workspace, const std::string& skills);
std::string light_coding_prompt(const std::string& time, const std::string& workspace, const std::string& skills);

// The listing runs through the turn's tools without a scope; the catalogue includes the
// turn's run-time entries.
ChatPrompt build_chat_prompt(turn::TurnServices& services, const std::optional<std::string>& workspace,
                             const std::string& last_user_message, const platform::CancelToken& token);

}  // namespace varnel::chat
