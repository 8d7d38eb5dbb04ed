// The durable records of a mission: the evidence list of a running turn and the task
// ledger written when a turn completes its task (.varnel/ledger/<task>.json). The
// evidence list belongs to one turn and is changed from its task only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/evidence.hpp"
#include "core/fields.hpp"
#include "core/json.hpp"

namespace varnel::mission {

using context::EvidenceEntry;

struct LedgerDecision {
  std::string label;
  std::string chosen;
  std::string rationale;
};
VARNEL_RECORD(LedgerDecision, field("label", &T::label), field("chosen", &T::chosen), field("rationale", &T::rationale))

struct TaskLedger {
  std::string task_id;
  std::string workspace;
  std::string goal;
  std::string result;
  std::string created_at;
  std::vector<LedgerDecision> decisions;
  std::vector<EvidenceEntry> evidence;
  std::vector<std::string> failed_directions;
  std::vector<std::string> regression_checks;
  std::vector<std::string> reusable_rules;
  std::string architecture_note;
};
VARNEL_RECORD(TaskLedger, field("task_id", &T::task_id), field("workspace", &T::workspace), field("goal", &T::goal),
              field("result", &T::result), field("created_at", &T::created_at), field("decisions", &T::decisions),
              field("evidence", &T::evidence), field("failed_directions", &T::failed_directions),
              field("regression_checks", &T::regression_checks), field("reusable_rules", &T::reusable_rules),
              field("architecture_note", &T::architecture_note))

inline constexpr std::size_t kEvidenceCap = 30;

// Refreshes the entry of the same tool and signal, or appends a new one (at the cap the
// lowest-scored entry goes). New ids follow the highest id present, so they never repeat.
void record_evidence(std::vector<EvidenceEntry>& list, std::string_view source_tool, std::string_view source_call,
                     std::string_view signal, std::string_view summary, float confidence, std::uint32_t at_iter);

std::string task_ledger_path(std::string_view workspace, std::string_view task_id);
void serialize_task_ledger(const TaskLedger& ledger);
std::optional<TaskLedger> load_task_ledger(std::string_view workspace, std::string_view task_id);

}  // namespace varnel::mission
