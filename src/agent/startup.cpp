#include "agent/startup.hpp"

#include <filesystem>

#include "agent/compaction_step.hpp"
#include "agent/context_prompt.hpp"
#include "agent/explore_worker.hpp"
#include "agent/loop_support.hpp"
#include "agent/server_trust.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "context/brain_files.hpp"
#include "core/enum_names.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "dispatch/tool_executor.hpp"
#include "llm/client.hpp"
#include "llm/key_pool.hpp"
#include "lsp/startup.hpp"
#include "mcp/servers.hpp"
#include "mission/goal_sizing.hpp"
#include "mission/project_config.hpp"
#include "mission/task_ops.hpp"
#include "mission/workspace_path.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/workspace_files.hpp"
#include "protocol/tool_entry.hpp"
#include "sandbox/git_recovery.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/tool_process.hpp"
#include "skills/skill_context.hpp"
#include "store/db_state.hpp"
#include "store/task_goals.hpp"
#include "store/task_lookups.hpp"

namespace varnel::agent {

namespace fs = std::filesystem;

namespace {

bool run_git(const std::string& workspace, std::vector<std::string> args, const platform::CancelToken& cancel) {
  auto r = sandbox::run_workspace_git(std::move(args), workspace, std::chrono::seconds(60), cancel);
  return r && r->success();
}

constexpr EnumName<TaskMode> kTaskModes[] = {
    {"standard", TaskMode::Standard}, {"fast", TaskMode::Fast}, {"careful", TaskMode::Careful}};

}  // namespace

TaskMode parse_task_mode(std::string_view text) {
  return enum_value<TaskMode>(kTaskModes, ascii_lower(utf8::trim(text))).value_or(TaskMode::Standard);
}

std::string_view task_mode_name(TaskMode m) { return enum_name<TaskMode>(kTaskModes, m).value_or("standard"); }

void apply_mode_flags(LoopState& s, TaskMode m) {
  s.task_mode = m;
  s.safe_runtime = m == TaskMode::Careful;
  s.verify = m != TaskMode::Fast;
}

bool is_ask_interaction(std::string_view text) { return text.size() == 3 && ascii_lower(text) == "ask"; }

std::string workspace_slug(std::string_view goal) {
  std::string out;
  auto head = utf8::take(goal, 30);
  for (std::size_t pos = 0; pos < head.size();) {
    char32_t c = utf8::decode(head, pos);
    if (utf8::is_alphanumeric(c)) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      utf8::append(out, c);
    } else {
      out += '_';
    }
  }
  auto b = out.find_first_not_of('_');
  if (b == std::string::npos) return "";
  auto e = out.find_last_not_of('_');
  return out.substr(b, e - b + 1);
}

fs::path default_workspace(std::string_view goal, std::string_view task_id) {
  fs::path home = platform::home_dir();
  return home / ".varnel" / "workspaces" / (workspace_slug(goal) + "_" + short_task_id(task_id));
}

bool repository_to_make(const std::string& workspace) {
  std::error_code ec;
  if (fs::symlink_status(fs::path(workspace) / ".git", ec).type() == fs::file_type::not_found || ec) return true;
  return sandbox::repository_making_marked(workspace);
}

bool init_git_repo(const std::string& workspace, WorkspaceCommit& first_commit, const platform::CancelToken& cancel) {
  if (!repository_to_make(workspace)) return false;
  // A repository whose making a kill or a cancel cut short is made whole the same way.
  const bool resumed = sandbox::repository_making_marked(workspace);
  if (resumed)
    log::info("[VR-Git] The repository in workspace {} was left unfinished, completing it...", workspace);
  else
    log::info("[VR-Git] No .git in workspace {}, initializing...", workspace);
  auto made = std::make_shared<std::atomic<bool>>(false);
  platform::OneShot<bool> released;
  // Neither the preparation nor the first request needs the repository: it is made beside them.
  first_commit.start(
      platform::spawn_task("workspace-commit", cancel.child(),
                           [workspace, made, released, resumed](const platform::CancelToken& token) {
                             std::error_code ec;
                             if (resumed) {
                               // What the stopped git left goes before any git runs there again.
                               sandbox::clear_stale_git_locks(workspace);
                               if (fs::exists(fs::path(workspace) / ".git", ec) &&
                                   run_git(workspace, {"rev-parse", "--verify", "--quiet", "HEAD"}, token)) {
                                 // Its first commit went in; only the mark was left.
                                 sandbox::clear_repository_making(workspace);
                                 return;
                               }
                             }
                             // The mark goes first, so that whatever stops the making, the next start finishes it;
                             // unmarked, a `.git` found there now is someone else's.
                             if (!sandbox::mark_repository_making(workspace) &&
                                 fs::exists(fs::symlink_status(fs::path(workspace) / ".git", ec)))
                               return;
                             // No template: its sample hooks and description are files nobody here reads. Run
                             // again on a repository left half made, it adds what is missing.
                             if (!run_git(workspace, {"init", "--template="}, token)) return;
                             *made = true;
                             // The owner releases it before its end, so this wait ends with it or with the run.
                             while (!released.wait(std::chrono::seconds(1), token))
                               if (token.cancelled()) return;
                             auto ignore = fs::path(workspace) / ".gitignore";
                             if (!fs::exists(fs::symlink_status(ignore, ec)))
                               (void)platform::write_workspace_file(workspace, ".gitignore", kGitIgnore);
                             sandbox::exclude_private_files(workspace);
                             sandbox::remove_stale_temp_files_by_name(workspace);
                             (void)run_git(workspace, {"add", "-A"}, token);
                             // Without an identity of the user's the commit fails and leaves no branch, and with
                             // none the sandbox cannot open later: the sandbox's identity stands in.
                             auto commit = sandbox::fallback_identity(workspace);
                             // git's automatic maintenance is left to the repository's next commit: after this one it
                             // would be one more process on the way to the first tool.
                             commit.insert(commit.end(), {"-c", "maintenance.auto=false", "commit", "-m",
                                                          "Initial commit (auto by Varnel)", "--allow-empty"});
                             if (run_git(workspace, std::move(commit), token))
                               sandbox::clear_repository_making(workspace);
                           }),
      made, released);
  return true;
}

void join_first_commit(LoopState& s, const turn::TurnServices& services) {
  if (s.first_commit.join())
    mission::save_task_message(services, s.task_id, "system", "📦 Initialized git repo for this workspace.");
}

json choose_tool_profile(bool ask, context::DeliverableKind kind, const AgentProfile& agent,
                         const std::shared_ptr<const protocol::ToolTable>& table) {
  std::optional<std::string> deny;
  if (!agent.tools_deny.empty()) deny = json(agent.tools_deny).dump();
  const protocol::ToolTable& offered = *table;
  if (ask) {
    log::info("[VR-Tools] Ask mode — read-only inspect/search surface");
    return catalogue::ask_mode_tool_schemas(offered);
  }
  if (kind == context::DeliverableKind::CodeChange) {
    log::info("[VR-Tools] CodeChange profile — slim coding tools (no JXA/image/plugin noise)");
    return catalogue::tool_schemas_filtered(catalogue::code_change_tool_names(offered), deny, offered);
  }
  if (!agent.tools_allow.empty()) return catalogue::tool_schemas_filtered(agent.tools_allow, deny, offered);
  return catalogue::tool_schemas_allowed(deny, offered);
}

}  // namespace varnel::agent

// ---- start-up of a run ----------------------------------------------------------------

namespace varnel::agent {

Outcome<void> prepare_mission(LoopState& s, turn::TurnServices& services, const std::optional<std::string>& workspace,
                              const std::vector<std::string>& images, const platform::CancelToken& cancel) {
  {
    auto g = lock_db_for_loop(services.db);
    if (!g) return fail(g.error());
    auto row = store::get_task_goal_and_conversation(g->conn(), s.task_id);
    if (!row) return fail(row.error());
    s.goal = row->first;
    s.conversation_id = row->second;
    apply_mode_flags(s, parse_task_mode(store::get_task_mode(g->conn(), s.task_id)));
    s.ask_mode = is_ask_interaction(store::get_task_interaction_mode(g->conn(), s.task_id));
    s.original_goal = store::get_task_goals(g->conn(), s.task_id).second;
  }
  // The start names the mode that runs.
  if (s.task_mode == TaskMode::Fast)
    log::info("[VR-Fast] 🚀 Starting fast-mode mission {}", s.task_id);
  else
    log::info("[VR] 🚀 Starting {}-mode mission {}", task_mode_name(s.task_mode), s.task_id);
  s.deliverable_kind = context::infer_deliverable_kind(s.goal);
  const bool fast_code_change =
      s.deliverable_kind == context::DeliverableKind::CodeChange && s.task_mode == TaskMode::Fast;
  if (fast_code_change) log::info("[VR-Mode] Fast CodeChange — post-edit verify on, delivery verify off");
  log::info("[VR-Fast] Task mode: {} (safe_runtime={}, verify={})", task_mode_name(s.task_mode), s.safe_runtime,
            s.verify);

  // Only a full path names the folder it was given for; a relative one is an older build's.
  if (workspace)
    if (auto usable = mission::stored_workspace_usable(*workspace); !usable) return fail(usable.error());
  s.workspace = workspace ? *workspace : mission::full_workspace_path(default_workspace(s.goal, s.task_id).string());
  // A mission makes its folder where missing, here before anything is written into it: no
  // write makes one.
  std::error_code ec;
  fs::create_directories(s.workspace, ec);
  // A workspace with no repository gets its empty one while the preparation reads it (a
  // hidden folder no look below lists); a survey of its code finds none, as it always did.
  if (services.tool_table && repository_to_make(s.workspace) &&
      !mission::classify_goal_tier(s.goal, s.workspace, *services.tool_table))
    (void)init_git_repo(s.workspace, s.first_commit, cancel);
  // What the start's rows need is read before them: a read would commit the rows held so far.
  s.agent = load_mission_agents(services, s.goal, cancel).value_or(AgentProfile{});
  {
    auto g = lock_db_for_loop(services.db);
    if (!g) return fail(g.error());
    auto key = store::get_task_preferred_key(g->conn(), s.task_id);
    s.preferred_key_id = key ? key : s.agent.preferred_key_id;
  }
  s.system_prompt = build_system_prompt(s.agent, local_time_line());
  const bool agents_rules = mission::load_project_config(s.workspace).features.agents_hierarchy_v2;
  s.project_context = build_project_context(
      s.workspace, s.goal, s.task_mode, agents_rules,
      skills::build_skills_context(std::nullopt, s.goal, s.workspace, services.db, skill_options(cancel)));
  s.deliverable_checklist = deliverable_checklist(s.goal);

  auto status_failure = std::make_shared<std::string>();
  // What became of the start's commits: the run goes on only on rows that were kept.
  auto start_kept = std::make_shared<store::HeldOutcome>();
  {
    // The run goes on only once it is recorded as running: this commit comes first, its
    // sync beside the start's other rows, whose commit then covers it as well.
    store::RoundCommit status_rows(services.db, store::RoundCommit::Durable::Aside, start_kept, s.events);
    turn::JoinRound joined(services, status_rows);
    if (fast_code_change)
      mission::save_task_message(
          services, s.task_id, "Orchestrator",
          "⚡ Fast + CodeChange: post-edit LSP / lightweight checks stay on; full delivery verification at "
          "end is skipped. Switch to Standard/Careful for strict acceptance.");
    status_rows.write([id = s.task_id, folder = s.workspace, status_failure](store::Connection& c) {
      (void)store::write_task_workspace(c, id, folder);
      if (auto st = store::write_task_status(c, id, "running"); !st) *status_failure = st.error();
      return true;
    });
  }
  if (!status_failure->empty()) return fail(*status_failure);
  {
    // The start's other rows share one commit, at the scope's end; a question to the user
    // below comes after it, so that what it asks about is seen.
    store::RoundCommit start_rows(services.db, store::RoundCommit::Durable::Now, start_kept, s.events);
    turn::JoinRound joined(services, start_rows);
    mission::save_task_message(services, s.task_id, "user", s.goal);
    mission::save_task_message(services, s.task_id, "Orchestrator", "📂 Workspace: " + s.workspace);
    mission::save_task_message(services, s.task_id, "Orchestrator",
                               "🤖 Assigned agent: " + s.agent.name + " (" + s.agent.role_description + ")");
    VR_CHECK(explore_before_planning(services, *s.services->tools, s.preferred_key_id, s.task_id, s.goal, s.workspace,
                                     s.project_context, cancel));

    context::write_brain_file(s.workspace, "task.md",
                              "# Task Tracker\n\n## Goal\n" + s.goal + "\n\n## Progress\n- `[/]` Executing...\n");
  }
  if (auto lost = store::rows_failure(*start_kept, services.db)) return fail(std::move(*lost));
  if (!s.first_commit.started()) (void)init_git_repo(s.workspace, s.first_commit, cancel);
  s.first_commit.release();
  // What the workspace names runs only once the user trusts it: its MCP servers, and
  // the language servers' use of its own code, each by its own answer.
  const auto trust = settle_workspace_trust(services, s.task_id, s.workspace, cancel);
  if (!services.lsp) {
    // A server may write into the workspace (its index): the first commit is of the
    // workspace as the run found it.
    if (!lsp::detect_language_servers(s.workspace, lsp::default_detection_table()).empty())
      join_first_commit(s, services);
    services.lsp = lsp::start_language_server(s.workspace, {}, lsp::default_detection_table(),
                                              lsp::workspace_code_trusted(s.workspace),
                                              language_server_question(services, s.task_id, s.workspace, cancel));
  }

  VR_TRY(messages, build_first_messages(services, s, images));
  s.messages = std::move(messages);
  if (auto cfg = mission::load_project_config(s.workspace); !cfg.mcp.empty() && services.mcp_servers) {
    join_first_commit(s, services);
    s.tool_table = std::make_shared<protocol::ToolTable>(services.tool_table);
    auto table = s.tool_table;
    auto taken = [table](const std::string& name) {
      const auto* e = table->find(name);
      return e && !e->family;
    };
    mcp::start_mcp_servers(*services.mcp_servers, cfg, {}, cancel, server_approval(trust), taken);
    for (auto& e : mcp::tool_entries(services.mcp_servers)) s.tool_table->add(std::move(e));
    s.tool_table->add_family(std::string(mcp::kToolPrefix), mcp::run_family_entry(services.mcp_servers));
  }
  s.deliverable_kind = context::infer_deliverable_kind(s.goal);
  s.tools = choose_tool_profile(s.ask_mode, s.deliverable_kind, s.agent, services.tool_table);
  if (!s.ask_mode && s.deliverable_kind != context::DeliverableKind::CodeChange && services.mcp_servers)
    s.tools.edit([&](json& list) { mcp::offer_mcp_tools(*services.mcp_servers, list); });
  auto candidates = llm::select_chat_keys_for_call(services.db, s.preferred_key_id);
  s.model_name = candidates.empty() ? "unknown" : candidates.front().model;
  log_compaction_budget(s);
  return {};
}

}  // namespace varnel::agent
