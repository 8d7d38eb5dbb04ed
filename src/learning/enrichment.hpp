// The narrative of a stored retrospective: the model rewrites the nodes' texts as a
// lesson, and the run stores them back and renders the walkthrough again. One run is one
// model call; it takes the DbState lock only for short reads and the store, never while
// the model is asked. Runs on the caller's thread (a command's task or a detached one).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "store/db_state.hpp"
#include "learning/operations.hpp"
#include "store/retrospective_nodes.hpp"

namespace varnel::llm {
struct LlmClient;
struct LlmSettings;
}  // namespace varnel::llm
namespace varnel::platform {
class EventBus;
}

namespace varnel::learning {

struct NarrativePatch {
  std::string node_id;
  std::optional<std::string> description, rationale, lesson;  // trimmed, never blank
};

// The usable patches of a model reply, in reply order.
std::vector<NarrativePatch> parse_narrative_patches(const std::string& reply);
// Applies each patch to the first node with its id; the number of patches that changed a field.
std::size_t apply_narrative_patches(std::vector<store::RetrospectiveNode>& nodes,
                                    const std::vector<NarrativePatch>& patches);

std::vector<std::string> collect_execution_nodes(const std::vector<TaskNodeRecord>& rows, std::size_t max);
// `tools`: the table the operations' traits are read from (the turn's, or the app's).
std::string mission_digest(const std::string& goal, std::uint32_t turns, const std::string& summary,
                           const std::vector<RecordedOperation>& ops, const std::vector<TaskNodeRecord>& rows,
                           const protocol::ToolTable& tools);
std::string narrative_prompt(const std::string& digest, const std::string& ids, const std::string& language);

// The number of the task's nodes, or an error text. `bus` may be null.
Result<std::size_t> enrich_retrospective_narrative_bg(const llm::LlmClient& model, const store::DbState& db,
                                                      platform::EventBus* bus, const std::string& task_id,
                                                      const protocol::ToolTable& tools);

// The text with any "user:password@" of a URL in it left out.
std::string without_url_userinfo(std::string text);

// Starts a run on a client of its own that nobody waits for; a failure is only logged,
// as "[VR-Retro] {what}: {error}" (`what` is "LLM enrich skipped" at a mission's end).
void spawn_narrative_enrichment(std::shared_ptr<platform::EventBus> bus, store::DbState db,
                                std::shared_ptr<const llm::LlmSettings> settings, std::string task_id,
                                std::shared_ptr<const protocol::ToolTable> tools,
                                std::string what = "LLM enrich skipped");

}  // namespace varnel::learning
