// The fixed waits of one turn, carried on its TurnServices: the tool dispatch's and the
// Task Tree approval wait's. src/app keeps the defaults; tests shorten them. Plain values.
#pragma once
#include <chrono>

namespace varnel::turn {

// Every fixed wait of the dispatch.
struct DispatchTimeouts {
  std::chrono::milliseconds permission_wait{600'000};
  std::chrono::milliseconds confirmation_wait{120'000};
  std::chrono::milliseconds readonly_call{120'000};
  std::chrono::milliseconds shell_call{300'000};
  std::chrono::milliseconds image_call{300'000};
  std::chrono::milliseconds video_call{600'000};
  std::chrono::milliseconds other_call{120'000};
  std::chrono::milliseconds lsp_call{120'000};
  std::chrono::milliseconds page_inspection{120'000};
  // How long a cancelled or timed-out call is given to stop its processes and end.
  std::chrono::milliseconds cancel_grace{3'000};
};

struct TurnTimeLimits {
  DispatchTimeouts dispatch;
  // How often the Task Tree approval wait looks for the user's answer.
  std::chrono::milliseconds approval_tick{500};
};

}  // namespace varnel::turn
