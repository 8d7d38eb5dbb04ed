// What one tool call came to: a status the round and the loop branch on, and the text
// the model is shown. The text is the edge's business (it is sent as it stands); the
// status is everyone else's, so nothing downstream classifies a call by its text.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/file_identity.hpp"

namespace varnel::protocol {

enum class ToolStatus {
  Ok,
  Error,      // the tool ran, or could not, and failed
  Blocked,    // a guard or hook refused it before it ran
  Denied,     // the user's permission rules or the user refused it
  TimedOut,   // it ran past its time limit
  Cancelled,  // the mission was cancelled while it ran or before it started
  NotRun,     // the round ended before it (the call limit, a completed or waiting turn)
};

struct ToolOutcome {
  ToolStatus status = ToolStatus::Ok;
  std::string text;
  // The file a read's text was taken from, as it was when read: what a cache of the
  // text is keyed on. None for anything else.
  std::optional<FileIdentity> read_from{};

  bool ok() const { return status == ToolStatus::Ok; }
  // Any outcome but Ok: the call did not do what it was asked.
  bool failed() const { return status != ToolStatus::Ok; }
  // The call ran, or could not, and failed (a time-out too); a refusal is no error.
  bool errored() const { return status == ToolStatus::Error || status == ToolStatus::TimedOut; }

  static ToolOutcome success(std::string t) { return {ToolStatus::Ok, std::move(t)}; }
  static ToolOutcome error(std::string t) { return {ToolStatus::Error, std::move(t)}; }
  static ToolOutcome blocked(std::string t) { return {ToolStatus::Blocked, std::move(t)}; }
  static ToolOutcome denied(std::string t) { return {ToolStatus::Denied, std::move(t)}; }
  static ToolOutcome timed_out(std::string t) { return {ToolStatus::TimedOut, std::move(t)}; }
  static ToolOutcome cancelled(std::string t) { return {ToolStatus::Cancelled, std::move(t)}; }
  // A cancel the call saw itself, shown as the cancel's own text.
  static ToolOutcome cancelled() { return cancelled(std::string(kCancelledText)); }
  static ToolOutcome not_run(std::string t) { return {ToolStatus::NotRun, std::move(t)}; }
};

std::string_view status_name(ToolStatus s);

// The outcome of a text that reaches the system as text (a tool's own output, a plugin's
// stdout): "Error:" marks a failure and "BLOCKED" a refusal, as the tools write them;
// anything else is a success. The one place a tool's text is classified.
ToolOutcome outcome_of_text(std::string text);
// A failed check or a failed build or test reported inside a text whose own status says
// nothing of it (the sandbox stage's notes, the failure counter's, a command's own output),
// and (for the round's failure marker) a refusal or a failed check shown anywhere in one.
bool reports_failed_check(std::string_view text);
bool reports_failed_build(std::string_view text);
bool shows_refusal_or_failed_check(std::string_view text);
// A built-in's outcome as a road that marks failures shows it: an Error reads
// "Error: {text}", any other keeps its text. Chosen by the status, never by the text.
ToolOutcome marked_failure(ToolOutcome outcome);
// The other way, for a reader that sees only text: an outcome that errored reads as one
// ("Error: " leads its text unless "Error" already does); any other keeps its text.
std::string failure_marked_text(
    ToolOutcome outcome);  // "ok", "error", "blocked", "denied", "timed_out", "cancelled", "not_run"

}  // namespace varnel::protocol
