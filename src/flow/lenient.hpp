// Flows written by the agent or a model: the near-miss layouts repaired into the
// document's shape, read, completed and checked. Pure functions, any thread.
#pragma once
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "flow/document.hpp"
#include "flow/flow_tools.hpp"

namespace varnel::flow {

// The document inside a {"flow": …} envelope (an object, or a text holding JSON).
json unwrap_flow_envelope(const json& v);
// Reads JSON text as serde-style syntax would: nullopt when it is not one whole value.
std::optional<json> read_json_text(std::string_view text, std::string* why = nullptr);

using FlowOrErrors = std::expected<VrFlow, std::vector<std::string>>;
FlowOrErrors flow_from_json_value(const json& v, const FlowTools& tools);
FlowOrErrors parse_model_flow_json(std::string_view reply, const FlowTools& tools);

}  // namespace varnel::flow
