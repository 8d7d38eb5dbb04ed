#include "store/llm_config.hpp"

#include "store/sqlite.hpp"

namespace varnel::store {

void reconcile_llm_config(Connection& conn) {}

}  // namespace varnel::store
