// The arguments of the control tools (their definitions are control/ beside this file):
// one record per tool, read with protocol::read_arg_record by every stage that reads the
// call (the dispatch that runs it, a resumed step, the flow library that stores what it
// carries). Members point into the call's arguments and live as long as they do.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "protocol/arg_record.hpp"

namespace varnel::tools {

// task_complete: what the work came to. Each stage that ends on it gives its own text
// when the model gave none.
struct TaskCompleteArgs {
  std::optional<std::string> summary;
};
VARNEL_RECORD(TaskCompleteArgs, field("summary", &T::summary))

// present_flow: a flow as a call hands it, a `flow` value (a JSON text read as one), its
// text under `flow_json`, or its own members at the top. update_sop_flow carries its flow
// the same way, beside its own keys.
struct PresentFlowArgs {
  protocol::GivenArg flow;
  const std::string* flow_json = nullptr;
  protocol::GivenArg id;
  protocol::GivenArg steps;
};
VARNEL_RECORD(PresentFlowArgs, field("flow", &T::flow), field("flow_json", &T::flow_json), field("id", &T::id),
              field("steps", &T::steps))

// update_sop_flow: the SOP file to patch and the version the repair started from; the
// flow itself is read as present_flow's.
struct UpdateSopFlowArgs {
  const std::string* path = nullptr;
  std::optional<std::uint64_t> expected_version;
};
VARNEL_RECORD(UpdateSopFlowArgs, field("path", &T::path), field("expected_version", &T::expected_version))

// delegate_to_agent: the specialist and what it is handed.
struct DelegateToAgentArgs {
  const std::string* agent_name = nullptr;
  const std::string* task_description = nullptr;
  const std::string* context = nullptr;
};
VARNEL_RECORD(DelegateToAgentArgs, field("agent_name", &T::agent_name), field("task_description", &T::task_description),
              field("context", &T::context))

// emit_references: the cards, each read as a ReferenceCardArgs.
struct EmitReferencesArgs {
  const json* references = nullptr;
};
VARNEL_RECORD(EmitReferencesArgs, field("references", &T::references))

struct ReferenceCardArgs {
  const std::string* title = nullptr;
  const std::string* category = nullptr;
  const std::string* card_type = nullptr;
  const std::string* summary = nullptr;
  const std::string* url = nullptr;
};
VARNEL_RECORD(ReferenceCardArgs, field("title", &T::title), field("category", &T::category),
              field("card_type", &T::card_type), field("summary", &T::summary), field("url", &T::url))

// add_deconstruction_node, and each node present_deconstruction lists. Its choices and
// files are stored as the model wrote them, null included.
struct TreeNodeArgs {
  const std::string* id = nullptr;
  const std::string* parent_id = nullptr;
  const std::string* label = nullptr;
  const std::string* description = nullptr;
  const std::string* node_type = nullptr;
  protocol::GivenArg choices;
  const std::string* recommendation = nullptr;
  protocol::GivenArg files;
  const std::string* verify_command = nullptr;
};
VARNEL_RECORD(TreeNodeArgs, field("id", &T::id), field("parent_id", &T::parent_id), field("label", &T::label),
              field("description", &T::description), field("node_type", &T::node_type), field("choices", &T::choices),
              field("recommendation", &T::recommendation), field("files", &T::files),
              field("verify_command", &T::verify_command))

struct PresentDeconstructionArgs {
  const std::string* mode = nullptr;
  const json* nodes = nullptr;  // each read as a TreeNodeArgs
  const std::string* anchor_id = nullptr;
};
VARNEL_RECORD(PresentDeconstructionArgs, field("mode", &T::mode), field("nodes", &T::nodes),
              field("anchor_id", &T::anchor_id))

struct LinkTaskNodesArgs {
  const std::string* child_id = nullptr;
  const std::string* new_parent_id = nullptr;
  const std::string* hub_label = nullptr;
  const json* hub_children = nullptr;
};
VARNEL_RECORD(LinkTaskNodesArgs, field("child_id", &T::child_id), field("new_parent_id", &T::new_parent_id),
              field("hub_label", &T::hub_label), field("hub_children", &T::hub_children))

struct CompleteNodeArgs {
  const std::string* node_id = nullptr;
  std::optional<std::string> result;
};
VARNEL_RECORD(CompleteNodeArgs, field("node_id", &T::node_id), field("result", &T::result))

}  // namespace varnel::tools
