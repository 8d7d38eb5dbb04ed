// The single llm_config row (id 1) and its reconciliation with the key pool.
#pragma once

namespace varnel::store {

class Connection;

// Brings the llm_config row in line with api_keys; reports no failure (start-up step).
void reconcile_llm_config(Connection& conn);

}  // namespace varnel::store
