// The model-written narrative of a task's retrospective nodes: one request for patches,
// stored, then `retrospective-tree-updated`. Runs as a background task of its caller.
#pragma once
#include <string>

#include "core/result.hpp"

namespace varnel::llm {
struct LlmClient;
}

namespace varnel::learning {

Status enrich_retrospective_narrative_bg(const llm::LlmClient& client, const std::string& task_id);

}  // namespace varnel::learning
