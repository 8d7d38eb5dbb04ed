/*
 * Ends a task's earlier run and sorts the way a turn ended into completed, cancelled, paused or
 * failed. A result enters through turn_outcome, and error text goes on to outcome_of_error, where
 * the llm classifier is asked about a cancel before the text is searched for pause wording. The
 * kind then selects the strings for the task row, the event and the follow-up prompt. No state is
 * kept between calls.
 */
#include "mission/run_control.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "core/failure.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "mission/mission_registry.hpp"

namespace varnel::mission {
namespace {

bool env_is(const char* name, std::string_view value) {
  // getenv gives null for an unset variable, which equals no value here. So with
  // VR_HEADLESS_AUTO_APPROVE unset, the "0" test is false and headless_auto_approve stays on.
  const char* v = std::getenv(name);
  return v && value == v;
}

}  // namespace

std::optional<std::string> stop_previous_run(MissionRegistry& registry, std::string_view task_id,
                                             std::chrono::milliseconds grace) {
  // The entry leaves the registry before the cancel, so a second stop during the wait does not
  // find this run again.
  auto entry = registry.remove(task_id);
  if (!entry) return std::nullopt;
  entry->token.cancel();
  // The wait is the stopping command's, so that the run gets its chance to end alone.
  std::this_thread::sleep_for(grace);
  entry->handle.abort();
  return std::move(entry->run_id);
}

bool is_followup_pause(std::string_view text) {
  // The search runs on a lower-cased copy, so the literals must stay lower case. The first counts
  // only as a prefix, the other two anywhere in the text.
  const std::string t = ascii_lower(text);
  return t.starts_with("awaiting_followup") || t.find("budget paused") != std::string::npos ||
         t.find("circuit breaker") != std::string::npos;
}

bool headless_auto_approve() { return env_is("VR_HEADLESS", "1") && !env_is("VR_HEADLESS_AUTO_APPROVE", "0"); }

bool headless_run() { return env_is("VR_HEADLESS", "1"); }

protocol::TurnOutcome outcome_of_error(std::string text) {
  using Kind = protocol::TurnOutcome::Kind;
  Failure failure = llm::failure_of_error(std::move(text));
  if (failure.cancelled()) return {Kind::Cancelled, std::move(failure.message)};
  if (is_followup_pause(failure.message)) return {Kind::Paused, std::move(failure.message)};
  return {Kind::Failed, std::move(failure.message)};
}

protocol::TurnOutcome outcome_of_failure(Failure failure) {
  // The kind must be read here, because only the message goes on to outcome_of_error.
  if (failure.cancelled()) return {protocol::TurnOutcome::Kind::Cancelled, std::move(failure.message)};
  return outcome_of_error(std::move(failure.message));
}

protocol::TurnOutcome turn_outcome(Status result) {
  if (result) return {};
  return outcome_of_error(std::move(result.error()));
}

protocol::TurnOutcome turn_outcome(Status result, const platform::CancelToken& cancel) {
  // Only a failed result is compared with the token: a body that succeeded stays completed even if
  // the cancel came meanwhile.
  if (!result && cancel.cancelled()) return {protocol::TurnOutcome::Kind::Cancelled, std::move(result.error())};
  return turn_outcome(std::move(result));
}

Status outcome_result(const protocol::TurnOutcome& outcome) {
  if (outcome.completed()) return {};
  if (outcome.cancelled() && outcome.text.empty()) return fail_cancelled();
  return fail(outcome.text);
}

std::string_view outcome_name(protocol::TurnOutcome::Kind kind) {
  using Kind = protocol::TurnOutcome::Kind;
  switch (kind) {
    case Kind::Completed:
      return "completed";
    case Kind::Cancelled:
      return "interrupted";
    case Kind::Paused:
      return "paused";
    // Failed leaves the switch to share the final return, which also covers a value outside the
    // enumerators.
    case Kind::Failed:
      break;
  }
  return "error";
}

std::string_view outcome_event_status(protocol::TurnOutcome::Kind kind) {
  using Kind = protocol::TurnOutcome::Kind;
  switch (kind) {
    case Kind::Completed:
      return "idle";
    case Kind::Cancelled:
    case Kind::Paused:
      return "awaiting_followup";
    case Kind::Failed:
      break;
  }
  return "failed";
}

std::string mission_followup_text(const protocol::TurnOutcome& outcome) {
  using Kind = protocol::TurnOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Completed:
      return "Mission completed. Continue iterating.";
    case Kind::Cancelled:
      return "Execution stopped. Continue or type a correction.";
    case Kind::Paused:
      return fmt::format("Paused: {}. Continue or type a correction.", outcome.text);
    case Kind::Failed:
      break;
  }
  return fmt::format("⚠️ Hit an error: {}. You can retry or rephrase.", utf8::take(outcome.text, 200));
}

}  // namespace varnel::mission
