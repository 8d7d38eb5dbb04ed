// A task's learning trail: every journal row of the task, completed first from the page
// reads and web searches found in its conversation that no row records yet. Runs on a
// connection whose DbState lock the caller holds for the whole scan.
#pragma once
#include <string>

#include "core/result.hpp"

namespace varnel::store {
class Connection;
}

namespace varnel::learning {

Status backfill_learning_references(store::Connection& conn, const std::string& task_id);

}  // namespace varnel::learning
