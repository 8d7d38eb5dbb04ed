// SIGINT, SIGTERM and SIGHUP (a terminal or a session closing) for a process whose end
// is a verdict (a headless run). Once watched they are caught for the rest of the
// process, so no later moment of it, its teardown included, ends by them; each asks
// `on_signal` (on a thread of its own) to end the process until the watch is dropped,
// after which they change nothing. A SIGHUP the process was started ignoring (nohup)
// stays ignored.
#pragma once
#include <functional>

namespace varnel::platform::shell {

// Catches the three signals from now on and hands each to `on_signal`. A later call
// replaces the callback.
void watch_exit_signals(std::function<void()> on_signal);
// No callback from now on; one that is running finishes first. Call it before what the
// callback reaches goes away.
void drop_exit_signal_watch();

}  // namespace varnel::platform::shell
