// The model client's one call as the tests make it: a conversation written as JSON, the
// tools as JSON (null: none), and the sink each case takes.
#pragma once
#include <optional>
#include <string>

#include "llm/client.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "support/conversation_json.hpp"

namespace varnel::testing {

// A plain request, its reply read whole.
inline Outcome<protocol::LlmReply> ask_whole(std::optional<std::int64_t> preferred, const llm::LlmClient& client,
                                             json list, const json& tools) {
  auto conversation = as_conversation(std::move(list));
  const auto offered = llm::ToolsText::offered(tools);
  return llm::ask_model(client, conversation, offered ? &*offered : nullptr, llm::WholeReply{},
                        {.preferred = preferred});
}

// A single prompt under a time limit, its text.
inline Outcome<std::string> ask_prompt(const llm::LlmClient& client, const std::string& system, const std::string& user,
                                       std::string_view tier, std::uint64_t secs,
                                       std::optional<std::int64_t> preferred) {
  auto prompt = protocol::Conversation::prompt(system, user);
  auto r = llm::ask_model(client, prompt, nullptr, llm::WholeReply{},
                          {.preferred = preferred, .tier = tier, .limit_secs = secs});
  if (!r) return std::unexpected(std::move(r.error()));
  return llm::reply_text(*r);
}

// A streamed request whose pieces go to `to`.
inline Outcome<protocol::LlmReply> ask_streamed(std::optional<std::int64_t> preferred, const llm::LlmClient& client,
                                                json list, const json& tools, const llm::StreamTarget& to,
                                                const platform::CancelToken& token,
                                                const std::optional<std::string>& forced = std::nullopt) {
  auto conversation = as_conversation(std::move(list));
  const auto offered = llm::ToolsText::offered(tools);
  return llm::ask_model(client, conversation, offered ? &*offered : nullptr, llm::StreamedReply{to},
                        {.preferred = preferred, .cancel = &token, .forced_tool = forced});
}

}  // namespace varnel::testing
