/*
 * Turns one result row into the shared node columns, purely by position, so the caller's SELECT
 * must list its columns in exactly this order.
 */
#include "store/tree_rows.hpp"

namespace varnel::store::detail {

Result<NodeColumns> read_node_columns(const Row& r) {
  NodeColumns n;
  VR_TRY(id, r.text(0));
  VR_TRY(task_id, r.text(1));
  VR_TRY(parent_id, r.opt_text(2));
  VR_TRY(label, r.text(3));
  VR_TRY(description, r.opt_text(4));
  VR_TRY(node_type, r.text(5));
  VR_TRY(status, r.text(6));
  n.id = std::move(id);
  n.task_id = std::move(task_id);
  n.parent_id = std::move(parent_id);
  n.label = std::move(label);
  n.description = std::move(description);
  n.node_type = std::move(node_type);
  n.status = std::move(status);
  // This is the order of the SELECT, not of the struct: chosen_by comes third, so i = 2 reads
  // column 9. The nine texts fill columns 7 to 15, which leaves 16 for the sequence.
  std::optional<std::string>* optional_texts[] = {&n.choices_json,   &n.chosen_option,   &n.chosen_by,
                                                  &n.recommendation, &n.files_json,      &n.verify_command,
                                                  &n.user_preference, &n.rationale,      &n.result};
  for (int i = 0; i < 9; ++i) {
    VR_TRY(v, r.opt_text(7 + i));
    *optional_texts[i] = std::move(v);
  }
  VR_TRY(sequence, r.i32(16));
  n.sequence = sequence;
  return n;
}

}  // namespace varnel::store::detail
