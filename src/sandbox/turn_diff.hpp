// The turn diff store: the file changes of one mission turn, attributed by the patch
// outcomes the tool dispatch records, taken out once by the loop (or the delegation)
// that shows them. One process-wide map from a scope (the task id, or "<task>::deleg"
// for specialists) behind one mutex; records live until rendered.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/mutation_groups.hpp"

namespace varnel::sandbox {

// The scope of the changes delegated specialists make for a task.
std::string delegation_scope(std::string_view task_id);

// One receipt per file change of `outcome`. A non-zero turn other than the scope's
// current one drops the receipts of that earlier turn; turn 0 appends.
void record_mutation_receipt(std::string_view scope, std::uint32_t turn, const MutationGroup& outcome);
// Takes the scope's receipts out and renders them; nothing when none were recorded.
std::optional<std::string> render_turn_diff(std::string_view scope);

}  // namespace varnel::sandbox
