// The flow document (VrFlow and its parts): plain values owning their lists and texts,
// with the strict reader of flow files, the reader of already parsed JSON values (IPC
// arguments, model output) and the two writers. Pure functions, any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fields.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::flow {

inline constexpr std::string_view kDefaultOnError = "abort";

struct FlowInput {
  std::string key;
  std::string label{};
  bool required = false;
  std::optional<std::string> default_value{};
};
VARNEL_RECORD(FlowInput, field("key", &T::key), field("label", &T::label), field("required", &T::required),
              field("default", &T::default_value))

struct FlowEnvDecl {
  std::string key;
  std::string label;
  bool secret = false;
  std::string ask;
};
VARNEL_RECORD(FlowEnvDecl, field("key", &T::key), field("label", &T::label), field("secret", &T::secret),
              field("ask", &T::ask))

struct FlowOutput {
  std::string key;
  std::string extract = "raw";
  std::optional<std::string> schema;
};

struct FlowStep {
  std::string id;
  std::string label;
  std::string tool;
  json args;  // null when the document has none
  FlowOutput output;
  bool gate = false;
  std::string on_error = std::string(kDefaultOnError);
  std::string ask;
  std::vector<std::string> needs;
  std::optional<double> x;
  std::optional<double> y;
};

struct FlowEdge {
  std::string from;
  std::string to;
};

struct VrFlow {
  std::string id;
  std::string name;
  std::string description;
  std::uint32_t version = 1;
  std::vector<FlowInput> inputs;
  std::vector<FlowEnvDecl> env;
  std::vector<FlowStep> steps;
  std::optional<std::vector<FlowEdge>> edges;  // absent and empty differ
};

// The text of a flow file; "Invalid vrflow.json: {reason} at line L column C".
Result<VrFlow> parse_flow_json(std::string_view text);
// An already parsed value, members visited in key order; the reason alone, no position.
Result<VrFlow> read_flow_value(const json& v);

std::string flow_to_pretty_json(const VrFlow& f);
std::string flow_to_json(const VrFlow& f);
// A JSON value in the writers' form (compact), e.g. a step's args.
std::string compact_json(const json& v);

}  // namespace varnel::flow
