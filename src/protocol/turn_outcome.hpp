// How a mission turn ended, as the loop reports it and the turn frame and the mission
// commands branch on it; the texts people see ("completed", "interrupted", "CANCELLED",
// …) are rendered from the kind at the edge. A plain value; any thread.
#pragma once
#include <string>

namespace varnel::protocol {

struct TurnOutcome {
  enum class Kind { Completed, Cancelled, Paused, Failed } kind = Kind::Completed;
  // The pause's or the failure's text; for a cancel only a text that came from elsewhere
  // (a cancel the loop saw itself carries none).
  std::string text;

  bool completed() const { return kind == Kind::Completed; }
  bool cancelled() const { return kind == Kind::Cancelled; }

  static TurnOutcome cancel() { return {Kind::Cancelled, {}}; }
  static TurnOutcome pause(std::string text) { return {Kind::Paused, std::move(text)}; }
  static TurnOutcome failure(std::string text) { return {Kind::Failed, std::move(text)}; }
};

}  // namespace varnel::protocol
