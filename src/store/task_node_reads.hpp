// Task tree reads of the mission loop (task_nodes): the choices the approval gate waits
// on, the user's node preferences, the completed milestones and the decisions for the
// ledger. Every function runs on a connection the caller has locked and never locks.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class Connection;

// A choice node; unreadable label, option and rationale read as "".
struct ChoiceRow {
  std::string id;
  std::string label;
  std::string option;
  std::string rationale;
};
// The id is required; the other columns read as "" when unreadable.
VARNEL_RECORD(ChoiceRow, field("id", &T::id), field("label", &T::label).with<Lenient>(),
              field("option", &T::option).with<Lenient>(), field("rationale", &T::rationale).with<Lenient>())
Result<std::int64_t> count_pending_choice_nodes(Connection& conn, const std::string& task_id);
// Newest first.
Result<std::vector<ChoiceRow>> completed_choice_nodes(Connection& conn, const std::string& task_id);
// The newest pending choice, without option and rationale.
Result<std::optional<ChoiceRow>> latest_pending_choice_node(Connection& conn, const std::string& task_id);
// The option the user typed in the chat, as a completed choice.
Status choose_option_via_chat(Connection& conn, const std::string& task_id, const std::string& node_id,
                              const std::string& option);

// (label, preference) of pending nodes with a preference; unreadable rows are left out.
Result<std::vector<std::pair<std::string, std::string>>> node_preferences(Connection& conn, const std::string& task_id);
// (label, result or "Done") of completed nodes by sequence.
Result<std::vector<std::pair<std::string, std::string>>> completed_node_results(Connection& conn,
                                                                                const std::string& task_id);
// (label, chosen option, rationale) of nodes with a chosen option; unreadable rows are left out.
Result<std::vector<std::array<std::string, 3>>> chosen_node_options(Connection& conn, const std::string& task_id);

// A task-tree node as the follow-up's forest block reads it.
struct ForestNodeRow {
  std::string id;
  std::optional<std::string> parent_id;
  std::string label;
  std::string description;      // "" when NULL
  std::string user_preference;  // "" when NULL
  std::string node_type;        // "execution" when NULL
  std::string status;
};
VARNEL_RECORD(ForestNodeRow, field("id", &T::id), field("parent_id", &T::parent_id), field("label", &T::label),
              field("description", &T::description), field("user_preference", &T::user_preference),
              field("node_type", &T::node_type), field("status", &T::status))
// In sequence order; unreadable rows are left out.
Result<std::vector<ForestNodeRow>> forest_node_rows(Connection& conn, const std::string& task_id);

}  // namespace varnel::store
