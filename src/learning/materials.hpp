// A task's learning materials: the quiz about the mission's decisions, made once by the
// model and cached in task_review until the conversation moves on, and the grading of
// one answer. Each run holds the DbState lock only for short reads and the final write,
// never while the model is asked; it runs on the caller's thread.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "mission/ledger.hpp"
#include "store/db_state.hpp"
#include "store/learning_materials.hpp"

namespace varnel::llm {
struct LlmClient;
struct LlmSettings;
}  // namespace varnel::llm
namespace varnel::platform {
class EventBus;
}

namespace varnel::learning {

// What the quiz prompt says the mission decided; the ledger's lists only when `ledger` is set.
std::string decisions_text(const std::vector<store::DecidedPoint>& points,
                           const std::optional<mission::TaskLedger>& ledger);

// {"status": "running" | "not_ready" | "exists" | "generated", ...} or an error text.
// `bus` may be null.
Result<ojson> generate_learning(const llm::LlmClient& model, const store::DbState& db, platform::EventBus* bus,
                                const std::string& task_id);

// {"correct", "feedback"} or an error text.
Result<json> evaluate_quiz(const llm::LlmClient& model, const std::string& question, const std::string& ideal_answer,
                           const std::string& user_answer);

// The detached run after a completed start turn; its answer is dropped. It waits until
// the turn has recorded its end: the start turn queues it then.
void auto_generate_learning(const std::shared_ptr<platform::EventBus>& bus, const store::DbState& db,
                            std::shared_ptr<const llm::LlmSettings> settings, const std::string& task_id);

}  // namespace varnel::learning
