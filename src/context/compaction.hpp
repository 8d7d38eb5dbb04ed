// Rule-based shrinking of a run's conversation: the staged trims by token estimate, the
// cruder micro-compaction by byte length, the pre-compaction history file, the pieces a
// summary compaction rebuilds the conversation from, and the workspace's brain folder they
// write into. The passes change the protocol::Conversation they are handed, and the marks
// its owner carries from round to round; no state of their own, any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/conversation.hpp"

namespace varnel::context {

// Text of the conversation that begins every session checkpoint message.
inline constexpr std::string_view kCheckpointMarker = "[SESSION CHECKPOINT";

bool is_sandbox_failure_text(std::string_view content);

// 1 or 2: that many stages brought the list under the model's token threshold;
// 3: a model-written summary is needed. Message 0 and the last 8 are never touched.
// Only the messages a pass changes lose their kept facts, so a run past its threshold,
// which trims a few messages a round, is not measured and written out whole again every
// round.
std::uint8_t staged_compaction(protocol::Conversation& messages, std::string_view model);
// Bytes saved (approximate). Message 0 and the last 6 are never touched.
std::uint64_t micro_compact(protocol::Conversation& messages);

// How far each pass has gone over a run's conversation, carried from one call to the
// next. A pass decides a message by that message alone, and a message it trimmed is in its
// final form, so the next call starts after the messages it saw that stand unchanged: a run
// past its threshold does not read its whole history again every round.
struct CompactionMarks {
  protocol::Conversation::Mark tools, reasoning, micro;
};
std::uint8_t staged_compaction(protocol::Conversation& messages, std::string_view model, CompactionMarks& marks);
std::uint64_t micro_compact(protocol::Conversation& messages, CompactionMarks& marks);

// Writes "history_{n}.md" into the workspace's brain folder; its path, or empty when it could
// not be written.
std::string save_precompaction_history(const std::string& workspace, const protocol::Conversation& messages,
                                       std::int64_t n);
// The system message that opens a conversation rebuilt from a summary (naming the history
// file when there is one).
protocol::ChatMessage session_checkpoint(const std::string& summary, std::int64_t n, const std::string& history_path);

struct ProjectBlocks {
  std::string working_memory;
  std::string artifact_graph;
  std::string evidence_ledger;
  std::string recovery_context;
};
// The user messages appended after a rebuild that kept the project context.
std::vector<protocol::ChatMessage> reinjected_project_context(std::string_view goal, std::string_view task_mode,
                                                              std::string_view project_context, std::string_view roster,
                                                              const ProjectBlocks& blocks);

}  // namespace varnel::context
