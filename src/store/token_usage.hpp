// Token usage per model call (token_usage): the report of one task's turns with their
// totals. Locks DbState for the query; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;
class DbState;

// The usage records show their keys in name order.
struct TokenUsageTurn {
  std::int32_t turn = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double cost_usd = 0.0;
  std::string model;
  std::string created_at;
};
VARNEL_RECORD(TokenUsageTurn, field("completion_tokens", &T::completion_tokens),
              field("cost_usd", &T::cost_usd).with<fields::FiniteOrNull>(), field("created_at", &T::created_at),
              field("model", &T::model), field("prompt_tokens", &T::prompt_tokens),
              field("total_tokens", &T::total_tokens), field("turn", &T::turn))

struct TokenUsageTotals {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t turn_count = 0;
};
VARNEL_RECORD(TokenUsageTotals, field("completion_tokens", &T::completion_tokens),
              field("cost_usd", &T::cost_usd).with<fields::FiniteOrNull>(), field("prompt_tokens", &T::prompt_tokens),
              field("total_tokens", &T::total_tokens), field("turn_count", &T::turn_count))

struct TokenUsageReport {
  TokenUsageTotals totals;
  std::vector<TokenUsageTurn> turns;
};
// Generic maps: keys go out sorted, a non-finite cost as null.
VARNEL_RECORD(TokenUsageReport, field("totals", &T::totals), field("turns", &T::turns))

Result<TokenUsageReport> get_task_token_usage(const DbState& db, const std::string& task_id);

// One model call of a mission turn, on a connection the caller has locked.
Status record_turn_tokens(Connection& conn, const std::string& task_id, std::int32_t turn, std::int64_t prompt_tokens,
                          std::int64_t completion_tokens, std::int64_t total_tokens, double cost_usd,
                          const std::string& model);

}  // namespace varnel::store
