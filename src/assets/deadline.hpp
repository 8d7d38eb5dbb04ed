// When a reader or a conversion must have stopped: a steady-clock time, kNoDeadline for
// none. Work past it stops early and says so the way it says a limit stopped it.
#pragma once
#include <chrono>

namespace varnel::assets {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

}  // namespace varnel::assets
