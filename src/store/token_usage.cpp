/*
 * Appends one token_usage row per recorded model call, and builds a task's report by reading those
 * rows back in turn order and summing them in memory. The totals are computed afresh for each
 * report. The writer uses the connection it is given, while the report takes the DbState lock
 * itself.
 */
#include "store/token_usage.hpp"

#include "store/db_state.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

Result<TokenUsageReport> get_task_token_usage(const DbState& db, const std::string& task_id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  TokenUsageReport rep;
  static const std::string sql =
      "SELECT " + column_list<TokenUsageTurn>() + " FROM token_usage WHERE task_id = ?1 ORDER BY turn ASC";
  VR_TRY(turns, g->query_list(sql, {task_id}, row_as<TokenUsageTurn>));
  rep.turns = std::move(turns);
  // Wrapping sums: absurd counts from another writer must not be undefined behaviour.
  auto add = [](std::int64_t a, std::int64_t b) {
    // Unsigned addition wraps modulo 2^64, so INT64_MAX plus 1 comes out as INT64_MIN.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  };
  for (const auto& t : rep.turns) {
    rep.totals.prompt_tokens = add(rep.totals.prompt_tokens, t.prompt_tokens);
    rep.totals.completion_tokens = add(rep.totals.completion_tokens, t.completion_tokens);
    // Summed from its own column, not derived from the prompt and completion sums.
    rep.totals.total_tokens = add(rep.totals.total_tokens, t.total_tokens);
    rep.totals.cost_usd += t.cost_usd;
  }
  // Counts rows, not the highest turn number: turns 1, 2 and 5 give 3.
  rep.totals.turn_count = static_cast<std::int64_t>(rep.turns.size());
  return rep;
}

}  // namespace varnel::store

namespace varnel::store {

Status record_turn_tokens(Connection& conn, const std::string& task_id, std::int32_t turn, std::int64_t prompt_tokens,
                          std::int64_t completion_tokens, std::int64_t total_tokens, double cost_usd,
                          const std::string& model) {
  VR_CHECK(conn.execute(
      "INSERT INTO token_usage (task_id, turn, prompt_tokens, completion_tokens, total_tokens, cost_usd, model)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      {task_id, static_cast<std::int64_t>(turn), prompt_tokens, completion_tokens, total_tokens, cost_usd, model}));
  return {};
}

}  // namespace varnel::store
