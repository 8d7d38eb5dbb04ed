/*
 * Drains a cursor into decision-point records row by row, treating a failed step like the end of
 * the rows.
 */
#include "app/command_records.hpp"

#include "store/record_row.hpp"

namespace varnel::app {

std::vector<DecidedDecisionPoint> read_decided_decision_points(store::Cursor& rows) {
  std::vector<DecidedDecisionPoint> out;
  while (true) {
    auto next = rows.next();
    if (!next || !*next) break;
    if (auto p = store::read_row<DecidedDecisionPoint>(**next)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace varnel::app
