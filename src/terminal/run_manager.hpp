// The run manager: one record per workspace and profile started since the process began,
// each run a terminal session of the profile's command line, followed to its end and
// told to the front end as `run-status`. Server runs get port detection: the output
// watcher and a poller task. Each start has a generation, and only reports from its own
// session settle it. The table's lock is never held while a terminal operation, a child
// process or an event runs. Thread-safe.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "platform/runtime.hpp"
#include "terminal/poison_lock.hpp"
#include "terminal/port_detection.hpp"
#include "terminal/pty_manager.hpp"
#include "terminal/run_profiles.hpp"

namespace varnel::platform {
class EventBus;
}

namespace varnel::terminal {

// Every fixed wait of a run, so tests can shorten them.
struct RunTimeouts {
  std::chrono::milliseconds poll_pause{500};
  std::chrono::milliseconds port_deadline{30'000};
  std::chrono::milliseconds open_pause{400};
};

struct RunStatus {
  std::string workspace, profile_id, session_id, kind, status;
  std::optional<std::uint16_t> port;
  std::optional<std::string> url;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> pid;
};
VARNEL_RECORD(RunStatus, field("workspace", &T::workspace), field("profile_id", &T::profile_id),
              field("session_id", &T::session_id), field("kind", &T::kind), field("status", &T::status),
              field("port", &T::port), field("url", &T::url), field("exit_code", &T::exit_code), field("pid", &T::pid))

struct RunStartResult {
  std::string kind;
  std::optional<RunStatus> snapshot;
};
VARNEL_RECORD(RunStartResult, field("kind", &T::kind), field("snapshot", &T::snapshot))

struct RunEntry {
  std::string workspace, profile_id, session_id, kind, status;
  std::optional<std::string> url;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint32_t> pid;
  std::set<std::uint16_t> baseline;
  platform::CancelToken token;
  std::optional<std::uint16_t> port;
  bool auto_open = false;
  bool stop_requested = false;
  std::uint64_t generation = 0;
  // While a stop has yet to announce its "idle", the session's final status waits here,
  // so the front end never sees the stop after the end it caused.
  bool stop_announcing = false;
  std::optional<RunStatus> held_finish;
};

RunStatus run_status_snapshot(const RunEntry& e);
std::string normalize_workspace(std::string_view workspace);
bool should_auto_open(const RunProfile& profile);
std::string run_session_id(std::string_view normalized_workspace, std::string_view profile_id);
Result<std::string> resolve_run_cwd(const std::string& workspace, const std::string& cwd);

class RunManager : public PtyWatcher, public std::enable_shared_from_this<RunManager> {
 public:
  explicit RunManager(std::shared_ptr<platform::EventBus> bus, RunTimeouts timeouts = {},
                      PortSource ports = system_port_source());

  Result<RunStartResult> run_profile_start(PtyManager& pty, const std::string& workspace,
                                           const std::string& profile_id);
  Result<RunStatus> run_profile_stop(PtyManager& pty, const std::string& workspace, const std::string& profile_id);
  Result<std::vector<RunStatus>> run_profile_status(const std::string& workspace);

  void scan_output_for_port(const std::string& session_id, std::uint64_t generation, const std::string& chunk) override;
  void finish_run_session(const std::string& session_id, std::uint64_t generation,
                          std::optional<std::int32_t> exit_code) override;
  void report_run_port(const std::string& key, std::uint64_t generation, std::uint16_t port, const std::string& url,
                       bool auto_open);
  void mark_run_no_port(const std::string& key, std::uint64_t generation);

  // What a holder that failed inside leaves behind.
  void poison() { mu_.poison(); }

 private:
  void emit_run_status(const RunStatus& s);
  void start_port_poller(const std::string& key, std::uint64_t generation);
  void poll_run_ports(const std::string& key, std::uint64_t generation);
  void open_run_url(const std::string& url);

  std::shared_ptr<platform::EventBus> bus_;
  RunTimeouts timeouts_;
  PortSource ports_;
  PoisonMutex mu_;
  std::unordered_map<std::string, RunEntry> table_;
};

}  // namespace varnel::terminal
