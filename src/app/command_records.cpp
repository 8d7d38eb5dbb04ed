#include "app/command_records.hpp"

namespace varnel::app {

void to_json(ojson& j, const DecidedDecisionPoint& p) {
  j = ojson::object();
  j["question"] = p.question;
  j["chosen_option"] = p.chosen_option;
  j["rationale"] = p.rationale ? ojson(*p.rationale) : ojson(nullptr);
}

std::vector<DecidedDecisionPoint> read_decided_decision_points(store::Cursor& rows) {
  std::vector<DecidedDecisionPoint> out;
  while (true) {
    auto next = rows.next();
    if (!next || !*next) break;
    const store::Row& row = **next;
    auto q = row.text(0);
    auto c = row.text(1);
    auto r = row.opt_text(2);
    if (!q || !c || !r) continue;
    out.push_back({std::move(*q), std::move(*c), std::move(*r)});
  }
  return out;
}

}  // namespace varnel::app
