// Token usage per model call (token_usage): the report of one task's turns with their
// totals. Locks DbState for the query; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;
class DbState;

struct TokenUsageTurn {
  std::int32_t turn = 0;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double cost_usd = 0.0;
  std::string model;
  std::string created_at;
};

struct TokenUsageTotals {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  double cost_usd = 0.0;
  std::int64_t turn_count = 0;
};

struct TokenUsageReport {
  TokenUsageTotals totals;
  std::vector<TokenUsageTurn> turns;
};
// Generic maps: keys go out sorted, a non-finite cost as null.
void to_json(ojson& j, const TokenUsageReport& r);

Result<TokenUsageReport> get_task_token_usage(const DbState& db, const std::string& task_id);

// One model call of a mission turn, on a connection the caller has locked.
Status record_turn_tokens(Connection& conn, const std::string& task_id, std::int32_t turn, std::int64_t prompt_tokens,
                          std::int64_t completion_tokens, std::int64_t total_tokens, double cost_usd,
                          const std::string& model);

}  // namespace varnel::store
