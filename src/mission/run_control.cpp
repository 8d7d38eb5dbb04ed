#include "mission/run_control.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "mission/mission_registry.hpp"

namespace varnel::mission {
namespace {

thread_local const platform::CancelToken* tl_mission = nullptr;

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

}  // namespace

std::optional<std::string> stop_previous_run(MissionRegistry& registry, std::string_view task_id,
                                             std::chrono::milliseconds grace) {
  auto entry = registry.remove(task_id);
  if (!entry) return std::nullopt;
  entry->token.cancel();
  // The wait is the stopping command's, so that the run gets its chance to end alone.
  std::this_thread::sleep_for(grace);
  if (entry->handle.valid()) {
    entry->handle.abort();
    entry->handle.detach();
  }
  return std::move(entry->run_id);
}

MissionCancelScope::MissionCancelScope(platform::CancelToken token) : token_(std::move(token)), prev_(tl_mission) {
  tl_mission = &token_;
}
MissionCancelScope::~MissionCancelScope() { tl_mission = prev_; }

bool current_task_cancelled() { return tl_mission && tl_mission->cancelled(); }

std::optional<platform::CancelToken> current_mission_token() {
  if (!tl_mission) return std::nullopt;
  return *tl_mission;
}

bool is_cancel_error(std::string_view text) { return llm::is_cancel_error(text); }

bool is_followup_pause(std::string_view text) {
  const std::string t = ascii_lower(text);
  return t.starts_with("awaiting_followup") || t.find("budget paused") != std::string::npos ||
         t.find("circuit breaker") != std::string::npos;
}

bool headless_auto_approve() { return env_is("VR_HEADLESS", "1") && !env_is("VR_HEADLESS_AUTO_APPROVE", "0"); }

bool headless_run() { return env_is("VR_HEADLESS", "1"); }

std::string_view turn_outcome(const Status& result) {
  if (result) return "completed";
  if (is_cancel_error(result.error())) return "interrupted";
  if (is_followup_pause(result.error())) return "paused";
  return "error";
}

std::string_view outcome_event_status(std::string_view outcome) {
  if (outcome == "completed") return "idle";
  if (outcome == "interrupted" || outcome == "paused") return "awaiting_followup";
  return "failed";
}

std::string mission_followup_text(std::string_view outcome, std::optional<std::string_view> text) {
  const std::string_view t = text.value_or("");
  if (outcome == "completed") return "Mission completed. Continue iterating.";
  if (outcome == "interrupted") return "Execution stopped. Continue or type a correction.";
  if (outcome == "paused") return fmt::format("Paused: {}. Continue or type a correction.", t);
  return fmt::format("⚠️ Hit an error: {}. You can retry or rephrase.", utf8::take(t, 200));
}

}  // namespace varnel::mission
