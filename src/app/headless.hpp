// The headless mission runner: one mission without a window, its settings from the
// VR_HEADLESS* variables, its verdict in three files of the workspace
// (HEADLESS_META.json, HEADLESS_TRANSCRIPT.md, HEADLESS_RESULT.json) and in the exit
// code (0 done, 1 failed, 2 a named deliverable is missing).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/mission_turns.hpp"
#include "core/result.hpp"

namespace varnel::app {

// Decimal digits with at most one leading "+", no overflow.
std::optional<std::uint64_t> parse_opt_u64(std::string_view text);
// VR_HEADLESS_TIMEOUT_SECS, else (also for 0 or a bad value) 2400.
std::uint64_t headless_timeout_secs();
// "Ok(())" or Err("…") with quotes, backslashes and controls escaped.
std::string outcome_form(const Status& outcome);
// The third "/"-piece of the base URL, "local" when there are fewer.
std::string meta_host(std::string_view base_url);

using MissionDone = std::function<void(const Status&)>;
// Starts the mission through `start`, which hands the callback on to the turn, and waits
// up to `limit` seconds: the mission's result, "headless runner dropped" as soon as the
// callback is gone without a result, or "headless timeout ({}s)". At the limit it calls
// `on_timeout` (when given) and allows the mission a short grace to wind down.
Status await_headless_outcome(const std::function<void(MissionDone)>& start, std::uint64_t limit,
                              const std::function<void()>& on_timeout = {});

// The run's verdict, settled once, so that the process's exit status is the code of its
// result file whenever there is one: the runner commits its code with the file, or the
// process's end closes the verdict first and the runner writes none. From the run's
// start its result file is its own: no reader takes an older run's outcome for this one.
// The exit code is the verdict's: 0 done, 1 failed, 2 a named deliverable is missing.
class HeadlessVerdict {
 public:
  // The run in `workspace` begins: its result file says it is running (this process,
  // since now). Closed already, the file says the run ended cancelled, and false.
  bool begin(const std::filesystem::path& workspace);
  // Writes the result file through `write` and keeps `code`, unless closed (then nothing
  // is written: false). From here on a signal no longer ends the run.
  bool commit(int code, const std::function<void()>& write);
  // The runner's end, with its `outcome`: the code committed, else (a failure on its way,
  // before the result) the outcome's code, 0 or 1, committed now; a run that began says
  // so in its result file.
  int settle(const Status& outcome);
  // No commit after this one; the code committed, if any. A run that began and committed
  // nothing ends cancelled: its result file says so, with the code 1 returned.
  std::optional<int> close();

 private:
  std::mutex mu_;
  std::optional<int> code_;
  std::optional<std::filesystem::path> workspace_;
  bool closed_ = false;
};

Status run_headless_mission(const MissionDeps& deps, HeadlessVerdict* verdict = nullptr);
// Runs the mission, reports on standard error and hands the exit code to `exit`.
void run_headless_and_exit(const MissionDeps& deps, const std::function<void(int)>& exit,
                           HeadlessVerdict* verdict = nullptr);

}  // namespace varnel::app
