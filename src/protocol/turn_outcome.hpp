// How a mission turn ended, as the turn frame and the mission commands branch on it; the
// texts people see ("completed", "interrupted", …) are rendered from the kind at the edge.
#pragma once
#include <string>

namespace varnel::protocol {

struct TurnOutcome {
  enum class Kind { Completed, Cancelled, Paused, Failed } kind = Kind::Completed;
  std::string text;  // the completion text, the pause's question or the failure's text

  bool cancelled() const { return kind == Kind::Cancelled; }
};

}  // namespace varnel::protocol
