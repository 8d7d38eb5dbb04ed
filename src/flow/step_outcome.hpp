// How a step's tool outcome settles: the clipping of stored values, the extraction
// prompt, the search circuit, the authentication wait and the error policies, as pure
// decisions on texts that the runner then records. Any thread.
#pragma once
#include <string>
#include <string_view>

#include "flow/document.hpp"
#include "flow/step_args.hpp"

namespace varnel::flow {

inline constexpr std::string_view kSearchCircuitText =
    "SEARCH_CIRCUIT_OPEN: an earlier search exhausted all providers in this run. Change strategy instead of issuing "
    "more search requests.";
inline constexpr std::string_view kAuthDefaultAsk =
    "Authentication failed. Update the API key or account, then continue this step.";
inline constexpr std::string_view kAuthWaitSuffix =
    "\n\nYou can also hand this to the Agent to sign in with the browser or computer use, retrieve the data, and then "
    "return to this SOP.";
inline constexpr std::string_view kExtractSystemText = "Extract structured data for an SOP step. JSON only.";
inline constexpr std::string_view kExtractDefaultSchema =
    "JSON object with keys summary (string) and facts (array of strings).";
inline constexpr std::size_t kValueClip = 80000, kExtractInputClip = 24000, kLogDetailClip = 2000;

// At most `max_bytes` on a character boundary, "…" after a cut.
std::string clip_text(std::string_view text, std::size_t max_bytes);

enum class ErrorPolicy { Continue, Ask, Abort };
ErrorPolicy error_policy(std::string_view on_error);  // exact, case-sensitive

bool wants_llm_extract(const FlowOutput& out);
std::string extraction_user_text(const FlowOutput& out, std::string_view tool_output);
// A web search failure that counts against the run's search providers (`tool`: the
// step's tool's traits).
bool is_search_miss(const protocol::ToolTraits& tool, std::string_view error);
// True once an earlier web search of this runner task missed.
bool search_circuit_open(const protocol::ToolTraits& tool, const FlowRunContext& ctx);
void count_search_miss(FlowRunContext& ctx);
// The wait text of an authentication failure; empty when the step names no env keys,
// so the failure is an ordinary one.
std::string auth_wait_text(const FlowStep& step);
// The value of a step that failed under "continue".
std::string continue_value(std::string_view error);
// The step's stored value: the model's extraction when asked for and answered, else the
// clipped raw output (raw and unclipped after a failed extraction).
std::string step_value(const FlowOutput& out, const std::string& tool_output, const LlmAsk& llm,
                       const std::vector<std::string>& secrets);
std::string final_status(bool has_failed_step);

}  // namespace varnel::flow
