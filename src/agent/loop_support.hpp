// Small routines of the mission loop: image elision of older messages, resume
// transcript lines, the per-turn record of modified files, the read-before-write
// notice path, the loop's database lock and the short task id.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/artifact_graph.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/conversation.hpp"
#include "store/db_state.hpp"

namespace varnel::agent {

// Rewrites every message but the last two whose content is an array of parts, from where
// `flat` (the messages the last call left without parts) stops; then marks them all.
void flatten_older_multimodal(protocol::Conversation& messages, protocol::Conversation::Mark& flat);
std::vector<std::string> resume_transcript_lines(const std::vector<std::pair<std::string, std::string>>& prior);
std::vector<std::string> modified_files_of_iteration(const std::vector<mission::ArtifactNode>& artifacts,
                                                     std::uint32_t iteration);
void write_turn_record(const std::string& workspace, std::uint32_t iteration, const std::vector<std::string>& paths);
std::optional<std::string> extract_notice_path(std::string_view text);
Result<store::DbGuard> lock_db_for_loop(const store::DbState& db);
std::string short_task_id(std::string_view task_id);

// Markdown documents the system edits: split at "\n" with a "\r" before it dropped.
std::vector<std::string> split_lines(std::string_view text);
std::string cut_chars(std::string_view s, std::size_t chars);  // first `chars` scalar values

}  // namespace varnel::agent
