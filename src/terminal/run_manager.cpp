/*
 * Starts, stops and reports runs, each an entry in one table under workspace and profile. A start
 * spawns the session, records the entry, announces it, begins port polling and only then releases
 * the session's reader, in that order. From there the status moves by reports from the reader, the
 * poller and a stop. A report looks its entry up again under the lock and drops out when the
 * generation differs, so one from an earlier start cannot touch the current run. Changes are
 * copied into a snapshot, which is emitted once the lock is released.
 */
#include "terminal/run_manager.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/utf8.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"

namespace varnel::terminal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Expects the normalised workspace, so that "/w/app/" and "/w/app" share the one entry
// "/w/app::dev".
std::string key_of(std::string_view normalized, std::string_view profile_id) {
  return fmt::format("{}::{}", normalized, profile_id);
}

// The statuses that make a second start return the existing run and keep the poller looking. An
// "idle", "exited" or "crashed" entry may be replaced by a new start.
bool live(std::string_view status) {
  return status == "starting" || status == "running" || status == "running_no_port";
}

// Canonical where the folders exist; the rest of the path is normalised by its text, so a
// ".." under a folder that does not exist cannot walk out unseen.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return c;
}

// Compares component by component, not by text: "/w/app2" starts with the characters of "/w/app"
// but is refused, as "app2" differs from "app". A path equal to the root passes.
bool begins_with(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // a trailing separator
    if (c == candidate.end() || *c != *r) return false;
  }
  return true;
}

}  // namespace

// Copies what the front end sees, so it can be used after the lock is gone. The baseline, token
// and stop flags stay in the entry.
RunStatus run_status_snapshot(const RunEntry& e) {
  return {e.workspace, e.profile_id, e.session_id, e.kind, e.status, e.port, e.url, e.exit_code, e.pid};
}

// Works on the text alone: "/w/app//" becomes "/w/app", and no link is followed. The result serves
// keys, session ids and reported statuses, while folders are resolved from the workspace as given.
std::string normalize_workspace(std::string_view w) {
  while (w.ends_with('/')) w.remove_suffix(1);
  while (w.ends_with('\\')) w.remove_suffix(1);
  return std::string(w);
}

// A server opens unless told not to: an absent value or "browser" gives true; an empty text, "off"
// or "none" gives false.
bool should_auto_open(const RunProfile& p) {
  if (p.kind != "server") return false;
  return !p.open || (!p.open->empty() && *p.open != "off" && *p.open != "none");
}

// The same workspace and profile give the same id at every start, which is why a start must first
// end the old session. The hash tells workspaces apart, and each code point outside ASCII letters,
// digits and "-" becomes one "_", so "my app" ends as "my_app".
std::string run_session_id(std::string_view normalized_workspace, std::string_view profile_id) {
  std::string suffix;
  std::size_t pos = 0;
  while (pos < profile_id.size()) {
    std::size_t start = pos;
    char32_t c = utf8::decode(profile_id, pos);
    // The range test comes first because isalnum is defined only for values that fit an unsigned
    // char.
    bool keep = c < 0x80 && (std::isalnum(static_cast<int>(c)) || c == '-');
    if (keep)
      suffix += profile_id[start];
    else
      suffix += '_';
  }
  return fmt::format("run-{:x}-{}", hash::siphash13_tail(normalized_workspace, '\xff'), suffix);
}

Result<std::string> resolve_run_cwd(const std::string& workspace, const std::string& cwd) {
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  // A workspace that cannot be made canonical, such as one not created yet, is used as written.
  if (ec) root = fs::path(workspace);
  // Joining an absolute cwd replaces the root altogether, so the check below decides on it too.
  // For the workspace "/w/app", a cwd of "../x" resolves to "/w/x" and is refused.
  fs::path base = cwd.empty() || cwd == "." ? root : root / cwd;
  fs::path candidate = resolved(base);
  if (!begins_with(candidate, resolved(root))) return fail("run profile cwd escapes the workspace");
  return utf8::lossy(candidate.string());
}

RunManager::RunManager(std::shared_ptr<platform::EventBus> bus, RunTimeouts timeouts, PortSource ports)
    : bus_(std::move(bus)), timeouts_(timeouts), ports_(std::move(ports)) {}

void RunManager::emit_run_status(const RunStatus& s) {
  if (bus_) bus_->emit(s);
}

Result<RunStartResult> RunManager::run_profile_start(PtyManager& pty, const std::string& workspace,
                                                     const std::string& profile_id) {
  auto file = load_run_profiles(workspace);
  if (!file) return fail(file.error());
  const RunProfile* profile = nullptr;
  for (auto& p : file->profiles)
    if (p.id == profile_id) {
      profile = &p;
      break;
    }
  if (!profile) return fail("unknown profile: " + profile_id);
  // This kind has no shell: the caller gets the kind without a snapshot, and nothing enters the
  // table.
  if (profile->kind == "inspect_db") return RunStartResult{profile->kind, std::nullopt};
  if (utf8::trim(profile->cmd).empty()) return fail("profile has no command");
  const std::string normalized = normalize_workspace(workspace);
  const std::string key = key_of(normalized, profile_id);
  std::optional<std::string> ended_session;
  {
    auto lk = mu_.lock();
    if (!lk) return fail(kPoisoned);
    if (auto it = table_.find(key); it != table_.end()) {
      if (live(it->second.status)) return RunStartResult{profile->kind, run_status_snapshot(it->second)};
      ended_session = it->second.session_id;
    }
  }
  // The ended run used the id the new one is about to take, so its session goes first. This runs
  // after the lock's scope has closed.
  if (ended_session) (void)pty.kill_pty_session(*ended_session);
  auto cwd = resolve_run_cwd(workspace, profile->cwd);
  if (!cwd) return fail(cwd.error());
  const std::string session_id = run_session_id(normalized, profile_id);
  const bool server = profile->kind == "server";
  std::set<std::uint16_t> baseline;
  // Taken before the shell exists; a later reading could already hold the server's own port and
  // hide it from the poller.
  if (server) baseline = listening_port_baseline(ports_);
  auto started = pty.spawn_pty_session(session_id, *cwd, 120, 30, profile->cmd);
  if (!started) return fail(started.error());
  // The values follow the declaration order of RunEntry, so a field added there must be added here
  // in the same place. The token belongs to this run alone; a stop or the session's end cancels
  // it.
  RunEntry entry{normalized,
                 profile_id,
                 session_id,
                 profile->kind,
                 "starting",
                 std::nullopt,
                 std::nullopt,
                 started->pid,
                 std::move(baseline),
                 platform::background_tasks().token().child(),
                 std::nullopt,
                 should_auto_open(*profile),
                 false,
                 started->generation,
                 false,
                 std::nullopt};
  // Must come before the entry is moved into the table.
  RunStatus snapshot = run_status_snapshot(entry);
  {
    auto lk = mu_.lock();
    if (!lk) {
      // A shell nobody records would run on unseen.
      (void)pty.kill_pty_session(session_id);
      return fail(kPoisoned);
    }
    table_.insert_or_assign(key, std::move(entry));
  }
  emit_run_status(snapshot);
  if (server) start_port_poller(key, started->generation);
  // Last, so that "starting" is announced before any output or end is handled. Were the reader let
  // go before the entry was recorded, a quick exit would find no entry and the run would stay
  // "starting".
  started->release();
  return RunStartResult{profile->kind, snapshot};
}

Result<RunStatus> RunManager::run_profile_stop(PtyManager& pty, const std::string& workspace,
                                               const std::string& profile_id) {
  const std::string key = key_of(normalize_workspace(workspace), profile_id);
  RunStatus snapshot;
  std::uint64_t generation = 0;
  {
    auto lk = mu_.lock();
    if (!lk) return fail(kPoisoned);
    auto it = table_.find(key);
    if (it == table_.end()) return fail("no running profile: " + profile_id);
    RunEntry& e = it->second;
    // Tells finish_run_session to settle this end as "idle", whatever the exit code.
    e.stop_requested = true;
    e.stop_announcing = true;
    e.token.cancel();
    e.status = "idle";
    generation = e.generation;
    snapshot = run_status_snapshot(e);
  }
  (void)pty.kill_pty_session(snapshot.session_id);
  emit_run_status(snapshot);
  std::optional<RunStatus> held;
  // The lock was free during the kill and the announcement, so a new start may have replaced the
  // entry; the generation shows whether it is still the one stopped.
  if (auto lk = mu_.lock()) {
    auto it = table_.find(key);
    if (it != table_.end() && it->second.generation == generation) {
      it->second.stop_announcing = false;
      held = std::exchange(it->second.held_finish, std::nullopt);
    }
  }
  if (held) emit_run_status(*held);
  return snapshot;
}

Result<std::vector<RunStatus>> RunManager::run_profile_status(const std::string& workspace) {
  const std::string normalized = normalize_workspace(workspace);
  auto lk = mu_.lock();
  if (!lk) return fail(kPoisoned);
  std::vector<RunStatus> out;
  for (auto& [k, e] : table_)
    if (normalize_workspace(e.workspace) == normalized) out.push_back(run_status_snapshot(e));
  return out;
}

void RunManager::finish_run_session(const std::string& session_id, std::uint64_t generation,
                                    std::optional<std::int32_t> exit_code) {
  RunStatus snapshot;
  {
    auto lk = mu_.lock();
    if (!lk) return;
    RunEntry* found = nullptr;
    // The table is keyed by workspace and profile, not by session, so the entry is searched for.
    for (auto& [k, e] : table_)
      if (e.session_id == session_id && e.generation == generation) {
        found = &e;
        break;
      }
    if (!found) return;
    RunEntry& e = *found;
    e.exit_code = exit_code;
    e.pid.reset();
    // A requested stop gives "idle". A server that was already up counts as crashed even with exit
    // code 0, since it should not end by itself. Otherwise 0 gives "exited", and another code or
    // none at all gives "crashed".
    if (e.stop_requested) {
      e.status = "idle";
      e.stop_requested = false;
    } else if (e.kind == "server" && (e.status == "running" || e.status == "running_no_port")) {
      e.status = "crashed";
    } else {
      e.status = exit_code == 0 ? "exited" : "crashed";
    }
    e.token.cancel();
    snapshot = run_status_snapshot(e);
    // The stop has not announced its "idle" yet; run_profile_stop emits this snapshot after it.
    if (e.stop_announcing) {
      e.held_finish = snapshot;
      return;
    }
  }
  emit_run_status(snapshot);
}

void RunManager::scan_output_for_port(const std::string& session_id, std::uint64_t generation,
                                      const std::string& chunk) {
  std::string key;
  bool auto_open = false;
  {
    auto lk = mu_.lock();
    if (!lk) return;
    const RunEntry* found = nullptr;
    for (auto& [k, e] : table_)
      if (e.session_id == session_id && e.generation == generation) {
        found = &e;
        key = k;
        break;
      }
    // Ends the work early for output that cannot matter: a run that is no server, or one whose
    // port is known. The chunk itself is scanned without the lock.
    if (!found || found->kind != "server" || found->port) return;
    auto_open = found->auto_open;
  }
  if (auto a = scan_chunk_for_port(chunk)) report_run_port(key, generation, a->port, a->url, auto_open);
}

void RunManager::report_run_port(const std::string& key, std::uint64_t generation, std::uint16_t port,
                                 const std::string& url, bool auto_open) {
  RunStatus snapshot;
  {
    auto lk = mu_.lock();
    if (!lk) return;
    auto it = table_.find(key);
    // The output scan and the poller may both find a port. The first to arrive sets it and the
    // other stops here, so the port event and the browser opening happen once per start.
    if (it == table_.end() || it->second.generation != generation || it->second.port) return;
    RunEntry& e = it->second;
    e.port = port;
    e.url = url;
    // A port printed after the deadline still lifts "running_no_port" to "running"; an ended or
    // stopped run keeps its status.
    if (e.status == "starting" || e.status == "running_no_port") e.status = "running";
    snapshot = run_status_snapshot(e);
  }
  emit_run_status(snapshot);
  if (bus_)
    bus_->emit(
        platform::events::RunPortDetected{snapshot.workspace, snapshot.profile_id, snapshot.session_id, port, url});
  if (auto_open) open_run_url(url);
}

void RunManager::mark_run_no_port(const std::string& key, std::uint64_t generation) {
  RunStatus snapshot;
  {
    auto lk = mu_.lock();
    if (!lk) return;
    auto it = table_.find(key);
    if (it == table_.end() || it->second.generation != generation) return;
    RunEntry& e = it->second;
    if (e.port || e.status != "starting") return;
    e.status = "running_no_port";
    snapshot = run_status_snapshot(e);
  }
  emit_run_status(snapshot);
}

void RunManager::start_port_poller(const std::string& key, std::uint64_t generation) {
  // The task holds the manager alive while it polls, which requires the manager to be owned by a
  // shared_ptr.
  platform::background_tasks().spawn("run-port-poller", [self = shared_from_this(), key, generation](const auto&) {
    self->poll_run_ports(key, generation);
  });
}

void RunManager::poll_run_ports(const std::string& key, std::uint64_t generation) {
  platform::CancelToken token;
  {
    auto lk = mu_.lock();
    if (!lk) return;
    auto it = table_.find(key);
    if (it == table_.end() || it->second.generation != generation) return;
    token = it->second.token;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.port_deadline;
  for (;;) {
    // With the default waits of 30 seconds and 500 milliseconds this allows about 60 looks, the
    // first after one pause.
    if (std::chrono::steady_clock::now() >= deadline) {
      mark_run_no_port(key, generation);
      return;
    }
    // A cancelled wait leaves the status to the stop or finish that cancelled it.
    if (token.cancelled() || !platform::sleep_for(timeouts_.poll_pause, token)) return;
    std::optional<std::uint32_t> pid;
    std::set<std::uint16_t> baseline;
    bool auto_open = false;
    {
      // Read afresh on each pass, as the run may have ended, been replaced or had its port found
      // during the pause. The copies let the port search run without the lock.
      auto lk = mu_.lock();
      if (!lk) return;
      auto it = table_.find(key);
      if (it == table_.end() || it->second.generation != generation) return;
      const RunEntry& e = it->second;
      if (e.port || !live(e.status)) return;
      pid = e.pid;
      baseline = e.baseline;
      auto_open = e.auto_open;
    }
    if (auto p = find_listening_ports(pid, baseline, ports_)) {
      report_run_port(key, generation, *p, fmt::format("http://127.0.0.1:{}", *p), auto_open);
      return;
    }
  }
}

void RunManager::open_run_url(const std::string& url) {
  // Captures the bus and not the manager, so a pending opening does not keep the manager alive.
  // Cancelling during the pause drops the navigation but not the focus already sent.
  platform::background_tasks().spawn(
      "open-run-url", [bus = bus_, pause = timeouts_.open_pause, url](const platform::CancelToken& t) {
        if (!bus) return;
        bus->emit(platform::events::SandboxFocus{"browser", "🌐 Browser", url, std::nullopt});
        if (!platform::sleep_for(pause, t)) return;
        bus->emit(platform::events::BrowserNavigate{url});
      });
}

}  // namespace varnel::terminal
