#include "store/token_usage.hpp"

#include <cmath>

#include "store/db_state.hpp"

namespace varnel::store {

namespace {
json cost(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
}  // namespace

void to_json(ojson& j, const TokenUsageReport& r) {
  json turns = json::array();
  for (const auto& t : r.turns)
    turns.push_back({{"turn", t.turn},
                     {"prompt_tokens", t.prompt_tokens},
                     {"completion_tokens", t.completion_tokens},
                     {"total_tokens", t.total_tokens},
                     {"cost_usd", cost(t.cost_usd)},
                     {"model", t.model},
                     {"created_at", t.created_at}});
  json out = {{"totals",
               {{"prompt_tokens", r.totals.prompt_tokens},
                {"completion_tokens", r.totals.completion_tokens},
                {"total_tokens", r.totals.total_tokens},
                {"cost_usd", cost(r.totals.cost_usd)},
                {"turn_count", r.totals.turn_count}}},
              {"turns", std::move(turns)}};
  j = ojson(out);
}

Result<TokenUsageReport> get_task_token_usage(const DbState& db, const std::string& task_id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  TokenUsageReport rep;
  VR_TRY(turns, g->query_list("SELECT turn, prompt_tokens, completion_tokens, total_tokens, cost_usd, model, created_at "
                              "FROM token_usage WHERE task_id = ?1 ORDER BY turn ASC",
                              {task_id}, [](const Row& r) -> Result<TokenUsageTurn> {
                                VR_TRY(turn, r.i32(0));
                                VR_TRY(prompt, r.i64(1));
                                VR_TRY(completion, r.i64(2));
                                VR_TRY(total, r.i64(3));
                                VR_TRY(cost_usd, r.f64(4));
                                VR_TRY(model, r.text(5));
                                VR_TRY(created_at, r.text(6));
                                return TokenUsageTurn{turn, prompt, completion, total, cost_usd, std::move(model),
                                                      std::move(created_at)};
                              }));
  rep.turns = std::move(turns);
  // Wrapping sums: absurd counts from another writer must not be undefined behaviour.
  auto add = [](std::int64_t a, std::int64_t b) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
  };
  for (const auto& t : rep.turns) {
    rep.totals.prompt_tokens = add(rep.totals.prompt_tokens, t.prompt_tokens);
    rep.totals.completion_tokens = add(rep.totals.completion_tokens, t.completion_tokens);
    rep.totals.total_tokens = add(rep.totals.total_tokens, t.total_tokens);
    rep.totals.cost_usd += t.cost_usd;
  }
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
