/*
 * Joins the mission loop to the mission, skills and platform folders, for the task messages,
 * events and status simply by forwarding the call. Both skills blocks are built with
 * skill_options, so the caller's cancel token reaches each of them; load_mission_agents hands its
 * block to the roster and turns the returned record into an AgentProfile. Two functions do work of
 * their own: a depth-limited file search, and a shell run that folds output, cancellation,
 * time-out and exit status into one result.
 */
#include "agent/neighbours.hpp"

#include <algorithm>

#include "context/token_budget.hpp"
#include "core/log.hpp"
#include "mission/task_ops.hpp"
#include "mission/team_roster.hpp"
#include "skills/skill_context.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "llm/client.hpp"
#include "platform/events.hpp"
#include "platform/process.hpp"
#include "tools/skill_tool.hpp"
#include "store/db_state.hpp"

namespace varnel::agent {

namespace fs = std::filesystem;

namespace {}  // namespace

bool file_exists_in_tree(const fs::path& root, std::string_view name) {
  std::error_code ec;
  // Only the last path component is compared, so a request for docs/Plan.md is met by a plan.md in
  // any visited folder.
  std::string want = ascii_lower(fs::path(std::string(name)).filename().string());
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    std::string fname = e.path().filename().string();
    if (e.is_directory(ec)) {
      // Entries directly in root have depth 0. A folder at depth 5 is still entered and its files
      // are seen at depth 6, but a folder at depth 6 is not entered.
      if (fname.starts_with(".") || fname == "node_modules" || it.depth() >= 6) it.disable_recursion_pending();
      continue;
    }
    if (ascii_lower(fname) == want) return true;
  }
  return false;
}

void save_task_message(const turn::TurnServices& services, const std::string& task_id, const std::string& role,
                       const std::string& content) {
  mission::save_task_message(services, task_id, role, content);
}

void emit_task_update(const turn::TurnServices& services, const std::string& task_id, const std::string& status,
                      const std::string& message) {
  mission::emit_task_update(services, task_id, std::nullopt, status, message, std::nullopt);
}

void emit_sandbox_focus(const turn::TurnServices& services, const std::string& type, const std::string& title,
                        const std::string& content, const std::optional<std::string>& path) {
  mission::emit_sandbox_focus(services.app.get(), type, title, content, path);
}

Status set_task_status(const turn::TurnServices& services, const std::string& task_id, const std::string& status) {
  return mission::set_task_status(services, task_id, status);
}

skills::SnippetOptions skill_options(const platform::CancelToken& cancel) {
  skills::SnippetOptions options;
  options.token = cancel;
  options.sources = tools::skill_context_sources();
  return options;
}

std::string mission_skills_block(const store::DbState& db, std::string_view goal, const std::string& workspace,
                                 const platform::CancelToken& cancel) {
  return skills::build_skills_context(std::nullopt, goal, workspace, db, skill_options(cancel));
}

std::optional<AgentProfile> load_mission_agents(const turn::TurnServices& services, std::string_view goal,
                                                const platform::CancelToken& cancel) {
  auto rec = mission::load_mission_agents(
      services, goal,
      skills::build_skills_context(std::nullopt, goal, std::nullopt, services.db, skill_options(cancel)));
  // A roster failure is logged and becomes nullopt, which leaves the fallback to the caller.
  if (!rec) {
    log::line("[VR-Mission] Team roster unavailable: " + rec.error());
    return std::nullopt;
  }
  // tools_allow and tools_deny are not filled from the record, so both are empty in the returned
  // profile.
  AgentProfile p;
  p.name = rec->name;
  p.role_description = rec->role_description;
  p.preferred_key_id = rec->preferred_key_id;
  p.max_turns = rec->max_turns;
  p.soul = rec->soul;
  return p;
}

Outcome<std::string> run_shell_in(const fs::path& workspace, const std::string& command,
                                  const platform::CancelToken& cancel) {
  auto cmd = platform::Command::shell(command);
  cmd.cwd = workspace;
  platform::RunOptions opt;
  opt.time_limit = std::chrono::seconds(120);
  opt.token = cancel;
  opt.stdout_cap = 256 * 1024;
  opt.stderr_cap = 64 * 1024;
  auto r = platform::run_process(cmd, opt);
  if (!r) return fail(r.error());
  std::string text = utf8::lossy(r->stdout_text);
  if (!r->stderr_text.empty()) text += (text.empty() ? "" : "\n") + utf8::lossy(r->stderr_text);
  // Cancellation is tested before the time-out and the exit status, so a stopped command is
  // reported as cancelled and its partial output is dropped. A time-out keeps that output.
  if (r->cancelled) return fail_cancelled();
  if (r->timed_out) return fail("command timed out after 120 seconds\n" + text);
  // Exit code 2 with "a" on stdout and "b" on stderr gives "exit code 2\na\nb"; a status without a
  // code is shown as -1.
  if (!r->status.success())
    return fail("exit code " + std::to_string(r->status.code.value_or(-1)) + (text.empty() ? "" : "\n" + text));
  return text.empty() ? std::string("(no output)") : text;
}

}  // namespace varnel::agent
