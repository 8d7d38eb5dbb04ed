// Named row reads: single-row reads with a fixed row mapping over a statement another
// subsystem prepared (and keeps), with the parameter forms and error texts of the query
// helpers. They run inside the caller's hold of the connection and never lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/result.hpp"
#include "store/agents.hpp"
#include "store/decision_points.hpp"
#include "store/sqlite.hpp"
#include "store/task_review.hpp"

namespace varnel::store {

using Text2 = std::tuple<std::string, std::string>;
using Text3 = std::tuple<std::string, std::string, std::string>;
using Text4 = std::tuple<std::string, std::string, std::string, std::string>;
using Text5 = std::tuple<std::string, std::string, std::string, std::string, std::string>;
// (id, key value, model, base URL, label)
using KeyTuple = std::tuple<std::int64_t, std::string, std::string, std::string, std::string>;

Result<AgentRecord> query_agent_by_name(Statement& s, std::string_view name);
Result<Text2> query_agent_name_role(Statement& s, const Params& params);

Result<Text5> query_api_key_for_test(Statement& s, std::int64_t id);
Result<Text4> query_api_key_by_capability(Statement& s, std::string_view capability);
Result<Text3> query_api_key_label_model_url(Statement& s, std::int64_t id);
Result<KeyTuple> query_compaction_key(Statement& s);
Result<KeyTuple> query_api_key_by_id(Statement& s, std::int64_t id);
Result<Text3> query_llm_config_row(Statement& s);

Result<Text3> query_task_conversation_goal_workspace(Statement& s, std::string_view task_id);
Result<Text3> query_task_goal_workspace_status(Statement& s, std::string_view task_id);
Result<Text2> query_row_two_texts_by_str(Statement& s, std::string_view text);
Result<Text2> query_row_two_texts_by_string(Statement& s, const std::string& text);

// (task id, description, status, result)
Result<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> query_task_step_for_approval(
    Statement& s, std::int64_t step_id);
// (workspace folder, label)
Result<std::tuple<std::optional<std::string>, std::string>> query_node_workspace_and_label(Statement& s,
                                                                                           const Params& params);
// (id, label, chosen option, rationale)
Result<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> query_latest_completed_choice(
    Statement& s, std::string_view task_id);
Result<std::tuple<std::string, std::int64_t>> query_row_id_sequence_by_params(Statement& s, const Params& params);

Result<DecisionPointRecord> query_decision_point_row(Statement& s, const Params& params);
Result<TaskReview> query_task_review_row(Statement& s, const Params& params);
Result<Text3> query_row_three_texts_by_params(Statement& s, const Params& params);

// (file path, content before, tool, action, after hash, existed before, group id); the
// last five fall back to "", "", "", 1, "" when their read fails.
using UndoRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::int64_t, std::string>;
Result<UndoRow> query_operation_for_undo(Statement& s, std::int64_t operation_id);

// Prepares its own statement.
Result<std::string> get_checkpoint_snapshot_hash(Connection& conn, std::int64_t user_message_id);

Result<Text5> query_custom_tool_by_name(Statement& s, std::string_view name);
Result<std::tuple<std::int32_t, std::string>> query_skill_scripts_by_name(Statement& s, std::string_view name);
Result<std::tuple<std::int64_t, std::string>> query_next_user_message_after(Statement& s, const Params& params);

Result<std::tuple<std::string, std::string, std::optional<std::string>>> query_row_triple_opt_by_params(
    Statement& s, const Params& params);

// The newest approved data grant whose scope contains ?1 literally, or whose scope is
// "*". The scope is bound escaped (like_escape) so '%' and '_' match only themselves.
inline constexpr std::string_view kApprovedGrantByScope =
    "SELECT access_token, tm_host FROM tm_data_grants WHERE status = 'approved' AND "
    "(scope LIKE '%' || ?1 || '%' ESCAPE '\\' OR scope = '*') ORDER BY created_at DESC LIMIT 1";
std::string like_escape(std::string_view text);
// (access token, companion host) for kApprovedGrantByScope.
Result<Text2> query_approved_grant_by_scope(Statement& s, std::string_view scope);

// Byte offset of the first "results for '", and of the first single quote.
std::optional<std::size_t> results_for_header(std::string_view text);
std::optional<std::size_t> find_closing_quote(std::string_view text);
// The search query of a web-search result: between "results for '" and the next quote.
std::optional<std::string> search_query_of(std::string_view tool_result);

}  // namespace varnel::store
