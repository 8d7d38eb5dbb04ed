// Composing a flow document with the model: the body of flow_compose. The model drafts
// the document under fixed instructions, gets one corrective turn when the checks reject
// it, and an accepted draft is written into the SOP home. Keeps nothing between calls.
#pragma once
#include <memory>
#include <string>

#include "assets/asset_state.hpp"
#include "flow/library.hpp"
#include "flow/step_args.hpp"
#include "store/db_state.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::flow {

// The system text both model calls share, for these tool names (any order).
std::string compose_system_text(const std::set<std::string>& known_tools);

// The written file's path, or the error text. `bus` may be null (no flow-draft).
Result<std::string> flow_compose(const assets::AssetState& assets, const store::DbState& db, platform::EventBus* bus,
                                 const std::string& prompt, const KnownTools& tools, const LlmAsk& llm);

}  // namespace varnel::flow
