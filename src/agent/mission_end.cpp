/*
 * Closes a run whose loop stopped without an outcome of its own. finish_mission works in a fixed
 * order: the task's status, the tracker and retrospective, the regression checks, one model call
 * that distils memory, then the project documents, the ledger and the closing message. Failing
 * checks are added to the run's failed directions, so they have to run before the prompt, the
 * project memory and the ledger are made from that list. A MemoryExtraction carries the model's
 * answer to the documents and the ledger; it stays empty when no call is made or the reply can't
 * be read.
 */
#include "agent/mission_end.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "context/brain_files.hpp"
#include "core/clock.hpp"
#include "agent/loop_support.hpp"
#include "agent/project_memory.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "learning/enrichment.hpp"
#include "learning/retrospective.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "llm/senders.hpp"
#include "mission/ledger.hpp"
#include "mission/project_config.hpp"
#include "mission/regression_checks.hpp"
#include "mission/task_ops.hpp"
#include "platform/notify.hpp"
#include "platform/process.hpp"
#include "protocol/call_texts.hpp"
#include "store/db_state.hpp"
#include "store/task_node_edits.hpp"
#include "store/task_node_reads.hpp"
#include "tools/file_reads.hpp"
#include "tools/shell.hpp"
#include "tools/tool_road.hpp"
#include "core/json_depth.hpp"

namespace varnel::agent {

namespace fs = std::filesystem;

namespace {

// Runs a shell command line with the workspace as working folder, under the shell
// tool's time limit and the caller's token; the output on success, else the failure.
Outcome<std::string> run_shell_in(const fs::path& workspace, const std::string& command,
                                  const platform::CancelToken& cancel) {
  auto cmd = platform::Command::shell(command);
  cmd.cwd = workspace;
  platform::RunOptions opt;
  // The message for a timed-out command below names these 120 seconds in words, so the two must
  // change together.
  opt.time_limit = std::chrono::seconds(120);
  opt.token = cancel;
  opt.stdout_cap = 256 * 1024;
  opt.stderr_cap = 64 * 1024;
  auto r = platform::run_process(cmd, opt);
  if (!r) return fail(r.error());
  // A command may print bytes that are not valid UTF-8; the lossy conversion keeps the text usable
  // for messages and JSON.
  std::string text = utf8::lossy(r->stdout_text);
  // Stderr follows stdout, on a new line only when stdout had text, so a command that writes to
  // stderr alone gives no blank first line.
  if (!r->stderr_text.empty()) text += (text.empty() ? "" : "\n") + utf8::lossy(r->stderr_text);
  // Tested before the time limit and the exit status, so a command stopped by the user's cancel is
  // reported as cancelled and not as a command that failed by itself.
  if (r->cancelled) return fail_cancelled();
  // The reason stands on the first line and the output after it, as in the exit code case below;
  // run_regression_checks keeps just the first line of a failure.
  if (r->timed_out) return fail("command timed out after 120 seconds\n" + text);
  if (!r->status.success())
    return fail("exit code " + std::to_string(r->status.code.value_or(-1)) + (text.empty() ? "" : "\n" + text));
  return text.empty() ? std::string("(no output)") : text;
}

// A null task_id asks for the commands of all tasks. When the database can't be locked the list is
// empty, which callers can't tell from a task without commands: nothing is recorded, and no check
// counts as known.
std::vector<std::string> verify_commands_of(const store::DbState& db, const std::string* task_id) {
  auto g = lock_db_for_loop(db);
  if (!g) return {};
  return task_id ? store::task_verify_commands(g->conn(), *task_id) : store::all_verify_commands(g->conn());
}

// A check is a shell command the system runs itself, on the road as the tool dispatch
// would: the turn's before-call hooks as they stand (their bare reason), then the
// permission rules with the command; nobody is there to confirm, so a question refuses.
tools::RoadPolicy regression_policy(const std::string& workspace, const platform::CancelToken& cancel) {
  tools::RoadPolicy p;
  p.hooks = true;
  p.hooks_see_workspace = false;
  p.hook_rewrites = false;
  p.bare_refusals = true;
  p.after_hooks = false;
  p.permission_by_command = true;
  // Both answers are the same closure, because a question that nobody can confirm has to end like
  // a denial.
  p.denied = p.needs_approval = [](const protocol::ToolCall&) {
    return protocol::ToolOutcome::blocked(
        "DENIED: the project's permission rules do not allow this command unattended");
  };
  // The call is carried out here, by run_shell_in, and the RunCall handed in is left unused. The
  // workspace and the token are captured by reference, so the policy must not outlive the
  // arguments of regression_policy.
  p.around = [&workspace, &cancel](const protocol::ToolCall& call, const tools::RunCall&) {
    const std::string cmd(protocol::text_of(protocol::call_texts(call.args).command));
    // The shell's own refusal, found as the shell finds it: the program, not the word.
    if (tools::mentions_screencapture(cmd)) return protocol::ToolOutcome::blocked(tools::kScreencaptureRefusal);
    auto r = run_shell_in(workspace, cmd, cancel);
    return r ? protocol::ToolOutcome::success(std::move(*r)) : protocol::ToolOutcome::error(r.error().message);
  };
  return p;
}

}  // namespace

std::vector<std::string> run_regression_checks(const turn::TurnServices& services, const protocol::HookList& hooks,
                                               const std::string& workspace, const platform::CancelToken& cancel) {
  // The check file lives in the workspace, which anyone may edit: only commands that
  // a task of this database recorded are run.
  auto recorded = verify_commands_of(services.db, nullptr);
  std::set<std::string> known;
  // Trimmed, so that blanks around a recorded command don't keep it from matching the check's
  // text.
  for (const auto& c : recorded) known.insert(std::string(utf8::trim(c)));
  std::vector<std::string> failing;
  const tools::Road road{services.tool_table, *services.tools, &hooks};
  const tools::RoadPolicy policy = regression_policy(workspace, cancel);
  // The checks are commands of the turn's shell; a turn without one runs none.
  const protocol::ToolEntry* shell = protocol::find_where(*road.table, &protocol::ToolTraits::runs_shell);
  // An empty result therefore means that nothing failed, not that something was run.
  if (!shell) return failing;
  auto checks = mission::load_regression_checks(workspace);
  // The limit counts positions in the list, not commands run: with 12 checks of which 3 among the
  // first 10 are unknown, 7 are run and the last 2 are not looked at.
  for (std::size_t i = 0; i < checks.size() && i < 10; ++i) {
    // A cancel between two checks ends the loop, and the failures found so far are still returned.
    if (cancel.cancelled()) break;
    const auto& cmd = checks[i].command;
    if (!known.count(cmd)) {
      log::info("[VR-Regression] skipped a check no task recorded: {}", cut_chars(cmd, 80));
      continue;
    }
    protocol::ToolCall call;
    call.name = shell->name;
    call.args = json{{"command", cmd}};
    // The call is moved away here; cmd refers to the entry in checks, so it can still be used
    // below.
    auto out = tools::run_road_call(road, policy, std::move(call), protocol::ToolContext{workspace, {}, &cancel});
    if (out.ok()) {
      mission::mark_regression_check_passed(workspace, cmd);
      continue;
    }
    const std::string& text = out.text;
    // Without a line break find gives npos, and substr then takes the whole text.
    std::string first = text.substr(0, text.find('\n'));
    // For the command "make test" and a text of "exit code 2" followed by output lines, the entry
    // is "`make test` -> exit code 2".
    failing.push_back("`" + cut_chars(cmd, 80) + "` -> " + std::string(utf8::trim(cut_chars(first, 120))));
  }
  return failing;
}

// The goal and the result are shortened here, but the failures go in whole, so the caller has to
// bound them. The two JSON keys named in the text are the ones parse_memory_extraction looks up;
// rename them in both places.
std::string memory_extraction_prompt(const std::string& goal, const std::string& summary, const std::string& failures) {
  return "A task just finished in this project. Extract DURABLE, REUSABLE project knowledge — not a summary of this "
         "one task.\n\nGOAL: " +
         cut_chars(goal, 300) + "\n\nRESULT: " + cut_chars(summary, 400) + "\n\nFAILED DIRECTIONS:\n" + failures +
         "\n\nOutput STRICT JSON only:\n{\"reusable_rules\": [\"short imperative rule that helps FUTURE tasks in THIS "
         "project\"], \"architecture_note\": \"one sentence about a structural/interface/decision fact worth "
         "recording, or empty\"}\nAt most 4 reusable_rules, each < 200 chars, only genuinely reusable facts "
         "(conventions, gotchas, required commands). If nothing durable, return empty arrays/strings.";
}

// Takes the text from the first "{" to the last "}", so a reply such as "Here: {...} Done" or one
// in a code fence still parses. Whatever can't be read gives an empty extraction and no error,
// since the mission's end goes on without it.
MemoryExtraction parse_memory_extraction(const std::string& reply) {
  MemoryExtraction out;
  auto open = reply.find('{');
  if (open == std::string::npos) return out;
  auto close = reply.rfind('}');
  if (close == std::string::npos || close < open) return out;
  // The false turns off exceptions: bad JSON comes back as a discarded value, which the next line
  // tests.
  auto j = parse_json(reply.substr(open, close - open + 1), false);
  if (j.is_discarded() || !j.is_object()) return out;
  if (j.contains("reusable_rules") && j["reusable_rules"].is_array())
    for (const auto& r : j["reusable_rules"]) {
      if (!r.is_string()) continue;
      std::string t(utf8::trim(r.get<std::string>()));
      // The limit counts rules kept, so blank or non-string entries don't use up one of the four
      // places.
      if (!t.empty() && out.rules.size() < 4) out.rules.push_back(t);
    }
  if (j.contains("architecture_note") && j["architecture_note"].is_string()) {
    std::string n(utf8::trim(j["architecture_note"].get<std::string>()));
    std::string low = n;
    // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
    // char may hold in UTF-8 text.
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    // Lower case serves the comparison alone, so "None" is dropped while a real note keeps its own
    // spelling.
    if (!n.empty() && low != "none") out.note = n;
  }
  return out;
}

namespace {

void write_ledger(const LoopState& s, const turn::TurnServices& services, const MemoryExtraction& mem) {
  mission::TaskLedger ledger;
  ledger.task_id = s.task_id;
  ledger.workspace = s.workspace;
  ledger.goal = s.goal;
  ledger.result = cut_chars(s.final_text, 1000);
  ledger.created_at = clock::format_local("%Y-%m-%d %H:%M:%S");
  // The database is held for this block only. If it can't be locked, the ledger is still written,
  // without decisions.
  if (auto g = lock_db_for_loop(services.db)) {
    if (auto rows = store::chosen_node_options(g->conn(), s.task_id))
      for (auto& [label, option, rationale] : *rows)
        ledger.decisions.push_back(mission::LedgerDecision{std::move(label), std::move(option), std::move(rationale)});
  }
  ledger.evidence = s.tool_state.evidence;
  ledger.failed_directions = s.failed_directions;
  // These are the checks the project keeps now, including those that earlier tasks added, and not
  // just this task's own.
  for (const auto& c : mission::load_regression_checks(s.workspace)) ledger.regression_checks.push_back(c.command);
  ledger.reusable_rules = mem.rules;
  ledger.architecture_note = mem.note.value_or("");
  mission::serialize_task_ledger(ledger);
}

}  // namespace

Status finish_mission(LoopState& s, const turn::TurnServices& services, const platform::CancelToken& cancel) {
  // Read marks belong to this run; the next one must read a file again before writing it.
  tools::clear_file_reads(s.task_id);
  // A run that waits for the user is not complete, so it leaves before the tracker, the checks,
  // the model call and the ledger.
  if (s.turn_state == TurnState::AwaitingReply) {
    VR_CHECK(mission::set_task_status(services, s.task_id, "idle"));
    mission::emit_task_update(services, s.task_id, std::nullopt, "idle",
                              "⏸️ Agent is waiting for your reply — send a message to continue.", std::nullopt);
    return {};
  }
  VR_CHECK(mission::set_task_status(services, s.task_id, "idle"));
  context::write_brain_file(s.workspace, "task.md",
                            "# Task Tracker\n\n## Goal\n" + s.goal + "\n\n## Result\n- `[x]` Completed in " +
                                std::to_string(s.turn) + " turns\n\n## Summary\n" + s.final_text + "\n");
  learning::synthesize_retrospective(services.db, services.app.get(), s.task_id, s.workspace, s.goal,
                                     static_cast<std::uint32_t>(s.turn), s.final_text, false, services.tool_table);
  learning::spawn_narrative_enrichment(services.app, services.db, services.model.settings, s.task_id,
                                       services.tool_table);
  tag_completed_task(s.workspace, s.task_id, cancel);

  if (s.verify) {
    auto commands = verify_commands_of(services.db, &s.task_id);
    if (!commands.empty()) {
      std::vector<std::pair<std::string, std::string>> pairs;
      pairs.reserve(commands.size());
      for (const auto& c : commands) pairs.emplace_back(c, "from task " + short_task_id(s.task_id));
      // Recorded before the checks are run, so commands this task has just added can be among
      // those loaded from the workspace below.
      if (auto n = mission::add_regression_check(s.workspace, pairs, s.task_id, 10); n > 0)
        mission::save_task_message(services, s.task_id, "system",
                                   "🧪 Recorded " + std::to_string(n) + " regression check(s) for this project.");
    }
    auto failing = run_regression_checks(services, s.services->hooks, s.workspace, cancel);
    if (!failing.empty()) {
      mission::save_task_message(services, s.task_id, "system",
                                 "⚠️ " + std::to_string(failing.size()) +
                                     " regression check(s) currently failing — recorded to MEMORY.md Pitfalls.");
      for (const auto& f : failing) {
        std::string entry = "regression failing: " + f;
        // The same failure may already be in the list; a second copy would be repeated in the
        // prompt, the project memory and the ledger.
        if (std::find(s.failed_directions.begin(), s.failed_directions.end(), entry) == s.failed_directions.end())
          s.failed_directions.push_back(entry);
      }
    }
  }

  MemoryExtraction mem;
  std::string failures;
  // Only the prompt is limited to 15 entries; the project memory and the ledger below get the full
  // list.
  for (std::size_t i = 0; i < s.failed_directions.size() && i < 15; ++i)
    failures += (i ? "\n" : "") + s.failed_directions[i];
  // A short result without failures has little to learn from: "Done." with no failed direction
  // skips the call, while one failed direction is enough to make it.
  bool skip = s.failed_directions.empty() && utf8::count(s.final_text) < 60;
  if (s.failed_directions.empty()) failures = "(none)";
  // A cancel skips just the model call; the documents and the ledger are still written, with an
  // empty extraction.
  if (!skip && !cancel.cancelled()) {
    std::optional<std::int64_t> key;
    if (services.model.settings)
      if (auto k = llm::select_compaction_key(services.db, *services.model.settings)) key = k->key_id;
    // The call below is given no token of its own, unlike the one in call_model, so the caller's
    // is made the thread's current one for the length of this block.
    platform::CurrentTokenGuard guard(cancel);
    auto prompt = protocol::Conversation::prompt(
        "You compress one finished task into durable project memory. Output ONLY valid JSON, no markdown.",
        memory_extraction_prompt(s.goal, s.final_text, failures));
    auto reply =
        llm::ask_model(services.model, prompt, nullptr, llm::WholeReply{}, {.preferred = key, .limit_secs = 90});
    // A failed call is not passed on: mem stays empty and the mission still ends as completed.
    if (reply) mem = parse_memory_extraction(llm::reply_text(*reply));
  }
  update_project_memory(s.workspace, s.goal, s.final_text, s.failed_directions, mem.rules);
  update_project_spec(s.workspace, mem.note);
  write_ledger(s, services, mem);
  VR_CHECK(mission::store_task_message(services, s.task_id, "system",
                                       "✅ Task completed! Continue the conversation to iterate."));
  // Earlier writes may have been accepted and then not reached the disk, so success is not
  // returned, nor the end announced, before the store reports no sync failure.
  if (auto failed = services.db.sync_failure()) return fail(std::move(*failed));
  // Said once the end's rows are stored.
  turn::announce_end(services, [&services, task_id = s.task_id, goal = s.goal] {
    // The task id and the goal are copies, so this needs nothing from the loop state; services is
    // held by reference and must still exist when the announcement runs.
    mission::emit_task_update(services, task_id, std::nullopt, "idle", "✅ Mission completed. Continue iterating.",
                              std::nullopt);
    (void)platform::show_toast_notification("Task Completed", "Mission '" + goal + "' finished.");
  });
  return {};
}

}  // namespace varnel::agent
