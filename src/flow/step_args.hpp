// What a runner task works with for one run (FlowRunContext) and the preparation of one
// step's call: its needed environment keys, the wait texts, template filling with a
// model callback, and the cleaning of search queries. Pure functions, any thread; the
// model callback blocks the calling task until it answers.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "flow/document.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::flow {

using TextMap = std::map<std::string, std::string>;

struct FlowRunContext {
  TextMap inputs, vars, env;
  std::uint8_t search_miss_count = 0;
};

// (user text, system text) -> the reply or the model's error text.
using LlmAsk = std::function<Result<std::string>(const std::string& user, const std::string& system)>;

inline constexpr std::string_view kEnvWaitSuffix =
    "\n\nYou can also hand this to the Agent, which can sign in with the embedded browser, JXA, or Hammerspoon "
    "(computer use) and continue the step.";
inline constexpr std::string_view kEnvNeededMessage =
    "This step needs environment variables. Enter them, then continue.";
inline constexpr std::string_view kFillSystemText =
    "You fill a single SOP flow argument. Reply with the value only \u2014 no markdown, no quotes unless they belong "
    "in "
    "the value.";

// The step's needs, then every env template key of its args, each once.
std::vector<std::string> step_env_needs(const FlowStep& step);
// Needed keys with no value, or only white space, in `env`; order kept.
std::vector<std::string> missing_env_keys(const std::vector<std::string>& needs, const TextMap& env);
// Values of 4 bytes or more whose key looks secret or is declared secret.
std::vector<std::string> secret_env_values(const VrFlow& flow, const TextMap& env);
// The step's ask, else the first declared ask of a missing key, else the default; the
// wait suffix follows.
std::string env_wait_text(const VrFlow& flow, const FlowStep& step, const std::vector<std::string>& missing);
// The step's ask when not blank, else the default message; no suffix.
std::string env_template_ask(const FlowStep& step);
// The compact JSON detail of a waiting_env log entry.
std::string missing_env_detail(const std::vector<std::string>& missing);

// The model's view of a run for one slot: inputs, vars and the names of env entries,
// with every secret value masked.
std::string llm_slot_user_text(const FlowRunContext& ctx, const std::string& prompt,
                               const std::vector<std::string>& secrets);
// Templates replaced by the context's values and model replies, one call at a time in
// document order; the first unresolved template or model error ends it. In the member
// `shell_arg` of an object (the command line of a shell tool) each value is quoted for
// the shell where its template stands; elsewhere values go in as they are.
Result<json> fill_flow_argument(const json& args, const FlowRunContext& ctx, const LlmAsk& llm,
                                const std::vector<std::string>& secrets = {}, std::string_view shell_arg = {});

// A step of a web search tool (its search reference trait), whose queries have site
// operators and providers that can run dry; `tool` is the step's tool's traits.
bool is_web_search_step(const protocol::ToolTraits& tool);
json strip_site_operators(const protocol::ToolTraits& tool, json args);

}  // namespace varnel::flow
