// The two repairs every loop makes to its conversation before a request, so that a
// strict provider accepts it: calls and their answers paired, and call arguments that
// parse. One form, over the typed conversation, for every loop.
#pragma once
#include <cstddef>
#include <vector>

#include "protocol/chat_message.hpp"
#include "protocol/conversation.hpp"
#include "protocol/tool_call.hpp"

namespace varnel::protocol {

// Where the last pairing check of the conversation got to: the places before which no
// call was left unanswered, so the next check reads on from the last that still stands.
struct PairingScan {
  Conversation::Mark mark;
  std::vector<std::size_t> clean;
};

// Makes the list acceptable to strict providers: an assistant message with an empty
// `tool_calls` loses the key, a tool message that answers no earlier call is dropped,
// and a call left unanswered gets an error answer right after its siblings. The list is
// changed only when the pairing is unsound; `scan` carries what the last check read, so
// it reads only what changed since.
void repair_tool_pairing(Conversation& messages, PairingScan& scan);
// The same, read whole: for a loop that checks its list once in a while.
void repair_tool_pairing(Conversation& messages);

// The calls as the history carries them: arguments that do not parse become "{}" (the
// tool answer already says they were malformed; strict providers refuse the text).
void valid_history_arguments(std::vector<ToolCall>& calls);
// The same of an assistant message's calls, of the plain form or kept as they came.
void valid_history_arguments(ChatMessage& message);

}  // namespace varnel::protocol
