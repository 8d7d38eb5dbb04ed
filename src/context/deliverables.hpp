// What a goal must deliver, read from its wording alone: the deliverable kind, the
// file names and extensions it spells out, Agent vs Ask mode and the Task Tree
// decision. The two patterns compile once per process; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tool_entry.hpp"

namespace varnel::context {

enum class DeliverableKind { None, DocumentFile, CodeChange, ReviewSummary };

// The subtask's required-artifacts text: [], ["document_file"], ...
std::string_view deliverable_kind_json(DeliverableKind k);

DeliverableKind infer_deliverable_kind(std::string_view goal);
// Lower-cased extensions with their dot, each once, in order of first appearance.
std::vector<std::string> goal_deliverable_extensions(std::string_view goal);
// Groups of alternative file names ("a.md or b.md" is one group).
std::vector<std::vector<std::string>> goal_deliverable_files(std::string_view goal);
bool goal_names_deliverable_file(std::string_view text);
bool needs_agent_mode(std::string_view goal);
// Whether a request asks for work (a change, a file to make) rather than a look at what is
// there: `lowered` is read for the words, `named_in` for a deliverable file's name.
bool asks_for_work(std::string_view lowered, std::string_view named_in);
bool needs_task_tree(std::string_view message, std::string_view goal, const protocol::ToolTable& tools);
// What the model must produce before completing a document mission.
std::string deliverable_requirement_text(std::string_view goal);
// A completion summary that lists concrete results rather than a one-liner.
bool is_substantive_summary(std::string_view summary);
// Dollar amounts and percentages of a text, in order.
std::vector<std::string> salient_figures(std::string_view text);

}  // namespace varnel::context
