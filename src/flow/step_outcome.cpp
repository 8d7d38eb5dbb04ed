/*
 * Turns a step's tool output or error into the value, wait text or decision that the run goes on
 * with. step_value either clips the raw output or sends it through the extraction prompt and clips
 * the reply. The search functions share the miss counter in FlowRunContext, and the first counted
 * miss opens the circuit.
 */
#include "flow/step_outcome.hpp"

#include "core/utf8.hpp"
#include "flow/checks.hpp"
#include "flow/env.hpp"

namespace varnel::flow {

std::string clip_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // A character that straddles the limit is dropped whole. The ellipsis is added on top and takes
  // 3 bytes, so a result can reach max_bytes + 3.
  std::string out(text.substr(0, utf8::floor_boundary(text, max_bytes)));
  out += "\u2026";
  return out;
}

ErrorPolicy error_policy(std::string_view on_error) {
  if (on_error == "continue") return ErrorPolicy::Continue;
  if (on_error == "ask") return ErrorPolicy::Ask;
  // Empty or unknown text, and a near match such as "Continue", end up here.
  return ErrorPolicy::Abort;
}

bool wants_llm_extract(const FlowOutput& out) { return utf8::trim(out.extract) == "llm"; }

std::string extraction_user_text(const FlowOutput& out, std::string_view tool_output) {
  std::string schema = out.schema ? *out.schema : std::string(kExtractDefaultSchema);
  return "Extract from this tool output.\nSchema: " + schema + "\n\n---\n" + clip_text(tool_output, kExtractInputClip) +
         "\n---\nReply with JSON only.";
}

bool is_search_miss(const protocol::ToolTraits& tool, std::string_view error) {
  if (!is_web_search_step(tool)) return false;
  // The marker may stand anywhere in the error text, so "HTTP 429" counts.
  for (std::string_view m : {"SEARCH_UNAVAILABLE", "429", "no parseable results"})
    if (error.find(m) != std::string_view::npos) return true;
  return false;
}

bool search_circuit_open(const protocol::ToolTraits& tool, const FlowRunContext& ctx) {
  return is_web_search_step(tool) && ctx.search_miss_count != 0;
}

void count_search_miss(FlowRunContext& ctx) {
  // Stops at 255, because a wrap to 0 would close the circuit again.
  if (ctx.search_miss_count != 255) ++ctx.search_miss_count;
}

std::string auth_wait_text(const FlowStep& step) {
  // Env templates in the args count as well as the declared needs.
  if (step_env_needs(step).empty()) return {};
  std::string ask = is_blank(step.ask) ? std::string(kAuthDefaultAsk) : step.ask;
  return ask + std::string(kAuthWaitSuffix);
}

std::string continue_value(std::string_view error) { return "ERROR: " + std::string(error); }

std::string step_value(const FlowOutput& out, const std::string& tool_output, const LlmAsk& llm,
                       const std::vector<std::string>& secrets) {
  if (!wants_llm_extract(out) || !llm) return clip_text(tool_output, kValueClip);
  // The tool may have echoed a credential; the extraction prompt carries it masked.
  auto reply =
      llm(redact_secret_values(extraction_user_text(out, tool_output), secrets), std::string(kExtractSystemText));
  if (!reply) return tool_output;
  // The reply is stored as text; whether it is the JSON asked for is not checked here.
  return clip_text(utf8::trim(*reply), kValueClip);
}

std::string final_status(bool has_failed_step) { return has_failed_step ? "completed_with_warnings" : "completed"; }

}  // namespace varnel::flow
