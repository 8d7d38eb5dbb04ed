#include "app/headless.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/loop_support.hpp"
#include "agent/replies.hpp"
#include "context/deliverables.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/model_settings.hpp"
#include "mission/mission_registry.hpp"
#include "mission/workspace_path.hpp"
#include "platform/channel.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/exit_signals.hpp"
#include "platform/workspace_files.hpp"
#include "store/db_state.hpp"
#include "store/messages.hpp"
#include "store/task_lookups.hpp"

namespace varnel::app {

namespace fs = std::filesystem;

namespace {

// At the time limit, how long the cancelled mission is given to wind down.
constexpr std::chrono::milliseconds kTimeLimitGrace{5000};

// A variable that is unset or not valid text counts as missing; an empty one is given.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

// The mode a run names, as a task's mode is read (trimmed, in any case; none is the
// standard mode); nullopt for a mode no mission runs in.
std::optional<std::string> known_mode(std::string_view text) {
  const std::string mode = ascii_lower(utf8::trim(text));
  if (mode.empty()) return "standard";
  for (const char* m : {"standard", "careful", "fast"})
    if (mode == m) return std::string(m);
  return std::nullopt;
}

// A report file the run could not write is said so, with the system's reason; the run's
// verdict stays what it was.
// A link at the name is replaced by the report, never written through.
bool write_report_file(const fs::path& workspace, std::string_view name, std::string_view text) {
  auto written = platform::write_workspace_file(workspace, name, text, {.durable = true});
  if (written) return true;
  log::error("[headless] could not write {}", written.error());
  return false;
}

bool write_json_file(const fs::path& workspace, std::string_view name, const json& doc) {
  std::string text;
  try {
    text = doc.dump(2);
  } catch (const std::exception&) {
    text = "{}";
  }
  return write_report_file(workspace, name, text);
}

std::int64_t now_millis() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : ms.count();
}

// The result file of a run that has ended, in the keys readers know.
bool write_result_file(const fs::path& workspace, int code, const json& missing, const Status& outcome) {
  return write_json_file(workspace, "HEADLESS_RESULT.json",
                         json{{"exit_code", code},
                              {"missing", missing},
                              {"outcome", outcome_form(outcome)},
                              {"outcome_ok", outcome.has_value()}});
}

// The result file while the run goes on: no exit code, and not ok, so that a reader of
// either key never takes the run for done.
void write_running_file(const fs::path& workspace) {
  (void)write_json_file(workspace, "HEADLESS_RESULT.json",
                        json{{"outcome_ok", false},
                             {"pid", static_cast<std::int64_t>(::getpid())},
                             {"started_at", clock::rfc3339_now()},
                             {"status", "running"}});
}

void write_transcript(const MissionDeps& deps, const fs::path& ws, const std::string& task_id,
                      const std::string& convo_id, const std::string& workspace, const std::string& mode,
                      const Status& outcome) {
  auto g = deps.db->lock();
  if (!g) return;
  std::vector<std::string> lines{"# Headless transcript",
                                 "task_id: " + task_id,
                                 "workspace: " + workspace,
                                 "mode: " + mode,
                                 "outcome: " + outcome_form(outcome),
                                 ""};
  auto rows = store::message_transcript(g->conn(), convo_id);
  if (rows)
    for (const auto& [role, content, at] : *rows) {
      lines.push_back(fmt::format("## {} ({})", role, at));
      lines.push_back(agent::cut_chars(content, 8000));
      lines.push_back("");
    }
  // The last line is empty, so the joined text ends with one line feed.
  std::string text = join_texts(lines, "\n");
  if (write_report_file(ws, "HEADLESS_TRANSCRIPT.md", text))
    log::error("[headless] wrote {}", (ws / "HEADLESS_TRANSCRIPT.md").string());
}

}  // namespace

std::optional<std::uint64_t> parse_opt_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t headless_timeout_secs() {
  auto raw = env_text("VR_HEADLESS_TIMEOUT_SECS");
  auto v = raw ? parse_opt_u64(*raw) : std::nullopt;
  return v && *v > 0 ? *v : 2400;
}

std::string outcome_form(const Status& outcome) {
  if (outcome) return "Ok(())";
  return "Err(" + utf8::debug_quoted(outcome.error()) + ")";
}

std::string meta_host(std::string_view base_url) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    auto p = base_url.find('/', start);
    pieces.push_back(base_url.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (pieces.size() < 3) return "local";
  // A "user:password@" ahead of the host is a secret; only the host and its port are shown.
  std::string_view host = pieces[2];
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host);
}

namespace {

// Inserts the run's conversation and task under the first millisecond from now whose ids
// are free. Runs started in the same millisecond (other processes on the same chats.db
// included) are told apart by the database itself: an insert that fails on a taken id
// moves on to the next millisecond. Taken ids are skipped by a read first, which takes
// no write lock.
Result<std::string> record_run(const store::DbState& db, const std::string& goal, const std::string& mode) {
  constexpr int kAttempts = 100000;
  const std::string title = agent::cut_chars(goal, 40);
  auto g = db.lock();
  if (!g) return fail("poisoned lock: another task failed inside");
  auto& c = g->conn();
  auto taken = [&](const std::string& task_id, const std::string& convo_id) {
    return store::task_or_conversation_exists(c, task_id, convo_id);
  };
  std::int64_t ms = now_millis();
  for (int attempt = 1;; ++attempt, ++ms) {
    std::string task_id = "headless_" + std::to_string(ms);
    const std::string convo_id = "headless_convo_" + task_id;
    if (attempt < kAttempts && taken(task_id, convo_id)) continue;
    auto inserted = store::insert_task_with_conversation(c, task_id, convo_id, title, goal, mode);
    if (inserted) return task_id;
    if (attempt >= kAttempts || !taken(task_id, convo_id)) return fail(inserted.error());
  }
}

}  // namespace

Status await_headless_outcome(const std::function<void(MissionDone)>& start, std::uint64_t limit,
                              const std::function<void()>& on_timeout) {
  // The sending end: once every copy of the callback is gone, a result never sent
  // closes the channel empty, so a turn that never ran is seen at once.
  struct Sender {
    platform::OneShot<std::optional<Status>> channel;
    ~Sender() { channel.send(std::nullopt); }
  };
  auto sender = std::make_shared<Sender>();
  auto result = sender->channel;
  start([sender](const Status& r) { sender->channel.send(r); });
  sender.reset();
  Status outcome = fail("headless runner dropped");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome = fail("headless timeout (" + std::to_string(limit) + "s)");
      if (on_timeout) {
        on_timeout();
        (void)result.wait(kTimeLimitGrace, platform::CancelToken::never());
      }
      break;
    }
    if (auto v = result.wait(std::min(left, std::chrono::milliseconds(1000)), platform::CancelToken::never())) {
      if (*v) outcome = **v;
      break;
    }
  }
  return outcome;
}

bool HeadlessVerdict::begin(const fs::path& workspace) {
  std::lock_guard lk(mu_);
  if (closed_) {
    (void)write_result_file(workspace, 1, json::array(), fail_cancelled());
    return false;
  }
  write_running_file(workspace);
  workspace_ = workspace;
  return true;
}

bool HeadlessVerdict::commit(int code, const std::function<void()>& write) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  write();
  code_ = code;
  platform::shell::drop_exit_signal_watch();
  return true;
}

int HeadlessVerdict::settle(const Status& outcome) {
  std::lock_guard lk(mu_);
  if (code_) return *code_;
  const int code = outcome ? 0 : 1;
  if (closed_) return code;
  code_ = code;
  if (!workspace_) return code;
  (void)write_result_file(*workspace_, code, json::array(), outcome);
  platform::shell::drop_exit_signal_watch();
  return code;
}

std::optional<int> HeadlessVerdict::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  if (!code_ && workspace_) {
    // The runner is still winding down: its mission was cancelled, and the file says so.
    (void)write_result_file(*workspace_, 1, json::array(), fail_cancelled());
    code_ = 1;
  }
  return code_;
}

Status run_headless_mission(const MissionDeps& deps, HeadlessVerdict* verdict) {
  auto named = env_text("VR_HEADLESS_WORKSPACE");
  if (!named) return fail("VR_HEADLESS_WORKSPACE is required");
  // Stored with the task as a full path: a later resume from another folder works here.
  const auto workspace = std::optional<std::string>(mission::full_workspace_path(*named));
  auto goal_file = env_text("VR_HEADLESS_GOAL_FILE");
  if (!goal_file) return fail("VR_HEADLESS_GOAL_FILE is required");
  const std::string given_mode = env_text("VR_HEADLESS_MODE").value_or("standard");
  // A mode no mission runs in would run as standard under another name: refused before the run.
  const auto known = known_mode(given_mode);
  if (!known) return fail("Unknown VR_HEADLESS_MODE \"" + given_mode + "\": the modes are standard, careful and fast");
  const std::string& mode = *known;

  std::string goal;
  {
    std::ifstream f(*goal_file, std::ios::binary);
    if (!f) {
      int e = errno;
      return fail("read goal: " + std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
    }
    std::stringstream ss;
    ss << f.rdbuf();
    goal = ss.str();
    if (!utf8::valid(goal)) return fail("read goal: stream did not contain valid UTF-8");
  }
  if (utf8::trim(goal).empty()) return fail("goal file is empty");

  const fs::path ws(*workspace);
  {
    auto g = deps.db->lock();
    if (!g) return fail("poisoned lock: another task failed inside");
    auto triple = llm::resolve_chat_llm_config(g->conn());
    if (utf8::trim(triple.api_key).empty() || utf8::trim(triple.model).empty())
      return fail("No complete chat model in VR settings. Add a Key Pool / llm_config row in the app first.");
    std::string host = meta_host(triple.base_url);
    log::error("[headless] model={} host={}", triple.model, host);
    // The run makes its folder where missing, here before its first write: no write makes one.
    std::error_code ec;
    fs::create_directories(ws, ec);
    (void)write_json_file(ws, "HEADLESS_META.json",
                          json{{"host", host}, {"mode", mode}, {"model", std::string(utf8::trim(triple.model))}});
  }
  if (!verdict)
    write_running_file(ws);
  else if (!verdict->begin(ws))
    return fail_cancelled();

  VR_TRY(task_id, record_run(*deps.db, goal, mode));
  const std::string convo_id = "headless_convo_" + task_id;

  // At the time limit the run ends with the runner: cancelled, it stops its tool processes
  // within the grace, and what might still be left dies with the process.
  Status outcome = await_headless_outcome(
      [&](MissionDone done) { spawn_loop_turn(deps, task_id, workspace, std::move(done)); }, headless_timeout_secs(),
      [&] {
        if (deps.registry) deps.registry->with_entry(task_id, [](mission::MissionEntry& e) { e.token.cancel(); });
      });

  write_transcript(deps, ws, task_id, convo_id, *workspace, mode, outcome);

  json missing = json::array();
  std::vector<std::string> missing_list;
  for (const auto& group : context::goal_deliverable_files(goal)) {
    bool met = !workspace->empty();
    if (met) {
      met = false;
      for (const auto& name : group)
        if (agent::file_exists_in_tree(ws, name)) met = true;
    }
    if (!met) {
      missing_list.push_back(join_texts(group, " or "));
      missing.push_back(missing_list.back());
    }
  }
  int code = !missing_list.empty() ? 2 : outcome ? 0 : 1;
  auto result_path = ws / "HEADLESS_RESULT.json";
  auto write_result = [&] {
    if (write_result_file(ws, code, missing, outcome))
      log::error("[headless] result {} exit={}", result_path.string(), code);
  };
  if (!verdict)
    write_result();
  else if (!verdict->commit(code, write_result))
    log::error("[headless] the process ended before the result was written");
  if (!missing_list.empty()) return fail("deliverable checklist failed: " + join_texts(missing_list, ", "));
  return outcome;
}

void run_headless_and_exit(const MissionDeps& deps, const std::function<void(int)>& exit, HeadlessVerdict* verdict) {
  // The mission's first git call needs the process keeper: it starts beside the mission's
  // preparation instead of on its way. (The HTTP library is not loaded so: loading it holds
  // the dynamic loader's lock, which stalled the mission's thread longer than the load.)
  // One thread of its own: a headless run needs no worker pool, whose threads would be
  // made now and joined at the end.
  platform::background_tasks().spawn("process-keeper",
                                     [](const platform::CancelToken&) { platform::start_process_keeper(); });
  HeadlessVerdict own;
  if (!verdict) verdict = &own;
  Status r = fail("headless runner dropped");
  try {
    r = run_headless_mission(deps, verdict);
  } catch (const std::exception& e) {
    r = fail(e.what());
  }
  const int code = verdict->settle(r);
  if (r)
    log::error("[headless] mission finished ok");
  else
    log::error("[headless] mission failed (exit {}): {}", code, r.error());
  exit(code);
}

}  // namespace varnel::app
