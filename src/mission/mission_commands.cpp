// The mission commands: start, approve, cancel, resume, message, and the two one-shot
// model commands (design a specialist, draft content).

#include "context/deliverables.hpp"
#include "context/intent.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "ipc/command_list.hpp"
#include "llm/senders.hpp"
#include "mission/commands.hpp"
#include "mission/mission_registry.hpp"
#include "mission/run_control.hpp"
#include "mission/turn_spawner.hpp"
#include "mission/workspace_path.hpp"
#include "store/agents.hpp"
#include "store/messages.hpp"
#include "store/sqlite.hpp"
#include "store/task_goals.hpp"
#include "store/task_lookups.hpp"
#include "store/task_steps.hpp"
#include "core/json_depth.hpp"

namespace varnel::mission {
namespace {

// The optional members let start_mission tell an omitted choice from a given one; without an
// interaction mode it derives one from the stored goal.
struct StartParams {
  std::string task_id;
  std::optional<std::string> workspace_dir, mode, interaction_mode;
  std::optional<std::vector<std::string>> image_data;
};
// The quoted keys are what callers send, so a member can be renamed freely but a key cannot.
VARNEL_RECORD(StartParams, field("taskId", &T::task_id), field("workspaceDir", &T::workspace_dir),
              field("mode", &T::mode), field("interactionMode", &T::interaction_mode),
              field("imageData", &T::image_data))
using ApproveStepParams = ipc::common::One<"stepId", std::int64_t>;
using MissionTaskParams = ipc::common::One<"taskId">;
// An omitted mode is treated as "chat" by send_mission_message.
struct MissionMessageParams {
  std::string task_id, content;
  std::optional<std::string> mode;
  std::optional<std::vector<std::string>> image_data;
};
VARNEL_RECORD(MissionMessageParams, field("taskId", &T::task_id), field("content", &T::content),
              field("mode", &T::mode), field("imageData", &T::image_data))
using SpecialistParams = ipc::common::One<"prompt">;
// Without an agent id the draft is written under a general helper prompt.
struct DraftParams {
  std::optional<std::int64_t> agent_id;
  std::string prompt, context;
};
VARNEL_RECORD(DraftParams, field("agentId", &T::agent_id), field("prompt", &T::prompt), field("context", &T::context))

constexpr std::string_view kResume = "Continue from the last checkpoint.";

// The shared state a command works with, gathered once by ctx_of. The shared pointers let a
// spawned turn keep using these objects after the command has returned.
struct Ctx {
  store::DbState db;
  std::shared_ptr<MissionRegistry> registry;
  std::shared_ptr<platform::EventBus> app;
  std::shared_ptr<const MissionServices> services;
  MissionTimeouts timeouts;

  // The factory captures its own copy of the services pointer rather than this Ctx, which is a
  // local of the command and is gone once the command returns.
  TurnEnv env() const {
    return TurnEnv{app, db, registry,
                   [s = services](auto app, auto db) { return s->make_turn(std::move(app), std::move(db)); }};
  }
};

// Timeouts keep their defaults when none are registered. A missing registry ends the command with
// an ArgError, since neither stopping nor spawning a run could work without it.
Ctx ctx_of(ipc::Call& c) {
  const auto& st = c.registry();
  Ctx x{c.state<store::DbState>(),
        st.find_shared<MissionRegistry>(),
        st.find_shared<platform::EventBus>(),
        services_of(st),
        {}};
  if (const auto* t = st.find<MissionTimeouts>()) x.timeouts = *t;
  if (!x.registry)
    throw ipc::ArgError("state not managed for field `registry` on command `" + std::string(c.command()) + "`");
  return x;
}

// Gives the id of the run that was stopped, or nothing. Cancelling reports that id; the other
// commands ignore it.
std::optional<std::string> stop(const Ctx& x, std::string_view task_id) {
  return stop_previous_run(*x.registry, task_id, x.timeouts.stop_grace);
}

// Folds an empty string into nullopt, so the turn bodies see a single form of "no workspace".
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Stops the task's earlier run, settles and stores the interaction mode, then spawns the new turn.
// The database lock covers just the inner block and is released before the spawn. A failure to
// store the mode returns early, with the earlier run already stopped and no new one begun.
Result<ojson> start_mission(ipc::Call& c) {
  auto x = ctx_of(c);
  auto p = c.params<StartParams>();
  const auto& task_id = p.task_id;
  // Stored with the task as a full path, the same folder from wherever it is resumed.
  if (p.workspace_dir && !p.workspace_dir->empty()) p.workspace_dir = full_workspace_path(*p.workspace_dir);
  const auto& workspace = p.workspace_dir;
  const auto& requested = p.interaction_mode;
  const auto& images = p.image_data;
  stop(x, task_id);
  std::string mode;
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    auto goal = store::get_task_goal(g.conn(), task_id);
    // A blank request counts as none. The mode then comes from the stored goal: "agent" when it
    // reads as a review request, otherwise "ask". A goal that cannot be read is treated as empty
    // text.
    if (requested && !utf8::trim(*requested).empty())
      mode = *requested;
    else
      mode = context::is_review_request(goal ? *goal : "", "pending", "") ? "agent" : "ask";
    VR_CHECK(store::write_task_interaction_mode(g.conn(), task_id, mode));
    log::info("[VR-Mission] interaction_mode={} for {}", mode, task_id);
  }
  auto run_id = spawn_mission_turn(x.env(), task_id, mission_start_body(x.services, task_id, workspace, images, x.app));
  return ojson{{"ok", true}, {"run_id", run_id}, {"message", "Mission Started"}};
}

// Turns the tool arguments stored as the step's result into a plugin, completes the step with the
// answer, and then replaces the task's run. The stop comes late on purpose of order: a failure in
// any earlier step returns with the current run left alone.
Result<ojson> approve_mission_step(ipc::Call& c) {
  auto x = ctx_of(c);
  auto step_id = c.params<ApproveStepParams>().value;
  std::string task_id, status;
  std::optional<std::string> result;
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    VR_TRY(step, store::get_step_approval(g.conn(), step_id));
    // Moved out of the block so that the lock is free while the plugin is created.
    task_id = std::move(step.task_id), status = std::move(step.status), result = std::move(step.result);
  }
  if (status != "awaiting_approval") return fail("Step is not awaiting approval");
  if (!result) return ojson("Resumed");
  json args = parse_json(*result, false);
  if (args.is_discarded()) return fail("Invalid tool args");
  // These defaults stand when the JSON is not an object, or when a member is missing or not a
  // string: {"name": "x"} yields the content "{}".
  std::string name = "unknown", content = "{}";
  if (args.is_object()) {
    if (auto n = args.find("name"); n != args.end() && n->is_string()) name = n->get<std::string>();
    if (auto v = args.find("content"); v != args.end() && v->is_string()) content = v->get<std::string>();
  }
  // The name becomes a file name: write_plugin_file refuses anything but a plain name.
  VR_TRY(answer, x.services->create_plugin(name, content));
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    // Follows the plugin's creation, so a failed creation does not mark the step complete.
    VR_CHECK(store::complete_step(g.conn(), step_id, answer));
  }
  stop(x, task_id);
  spawn_mission_turn(x.env(), task_id, mission_approval_body(x.services, task_id));
  return ojson("Resumed");
}

// Stops the run first, then records and announces it. The answer is the same whatever the database
// does: a failed status write is dropped, and the result of the later note goes to the log alone.
Result<ojson> cancel_mission(ipc::Call& c) {
  auto x = ctx_of(c);
  auto task_id = c.params<MissionTaskParams>().value;
  log::info("[cancel_mission] Cancelling task={}", task_id);
  auto run = stop(x, task_id);
  // Dumping through json puts quotes around the id, so the log shows Some("...") or None.
  log::info("[cancel_mission] Aborted run={} for task={}", run ? fmt::format("Some({})", json(*run).dump()) : "None",
            task_id);
  (void)set_mission_status(x.db, task_id, "idle", outcome_name(protocol::TurnOutcome::Kind::Cancelled));
  // Listeners are told "awaiting_followup" although the status passed for storage is "idle". The
  // run id is empty when nothing was running.
  emit_mission_status(x.app.get(), task_id, "awaiting_followup", "Execution stopped. Continue or type a correction.",
                      run);
  bool updated = note_execution_stopped(x.db, task_id, x.timeouts.cancel_rewrite);
  log::info("[cancel_mission] Done. db_updated={}", updated);
  return ojson("Execution stopped.");
}

using TaskRow = store::TaskPlace;

Result<TaskRow> task_row(store::Connection& conn, const std::string& task_id) {
  return store::get_task_place(conn, task_id);
}

std::int64_t pending_steps(store::Connection& conn, const std::string& task_id) {
  return store::count_pending_steps(conn, task_id);
}

// Stores the message first because the checkpoint is tied to its id. A failed checkpoint is
// dropped and the message stays. Callers pass the connection of a database lock they hold.
Result<std::int64_t> insert_user_message(store::Connection& conn, const TaskRow& row, const std::string& task_id,
                                         const std::string& text) {
  VR_TRY(id, store::insert_message(conn, row.conversation, "user", text));
  (void)create_conversation_checkpoint(conn, task_id, row.conversation, id, row.workspace);
  return id;
}

// Stores the fixed resume text as a user message and starts a turn with it, after stopping the
// earlier run. The pending steps decide which kind of turn that is.
Result<ojson> resume_mission(ipc::Call& c) {
  auto x = ctx_of(c);
  auto task_id = c.params<MissionTaskParams>().value;
  log::info("[resume_mission] Continue from checkpoint task={}", task_id);
  stop(x, task_id);
  TaskRow row;
  std::int64_t pending = 0;
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    VR_TRY(r, task_row(g.conn(), task_id));
    row = std::move(r);
    // Checked before the insert, so an unusable folder leaves no resume message in the
    // conversation.
    VR_CHECK(stored_workspace_usable(row.workspace));
    // The count and the insert share one hold of the lock, so other holders of it cannot change
    // the steps in between.
    pending = pending_steps(g.conn(), task_id);
    VR_CHECK(insert_user_message(g.conn(), row, task_id, std::string(kResume)));
  }
  auto folder = non_empty(row.workspace);
  // One pending step is enough to continue the plan; with none left, the text is handled as a
  // follow-up without images.
  TurnBody body = pending >= 1 ? pending_steps_body(x.services, task_id, std::string(kResume), folder)
                               : followup_body(x.services, task_id, std::string(kResume), folder, std::nullopt);
  auto run_id = spawn_mission_turn(x.env(), task_id, std::move(body));
  return ojson{{"ok", true}, {"run_id", run_id}};
}

// Stores the mode and the message, then either leaves the message to a turn that is already active
// or replaces the run with a new one. The lock is taken afresh for each database step and is never
// held across the stop or the spawn.
Result<ojson> send_mission_message(ipc::Call& c) {
  auto x = ctx_of(c);
  auto [task_id, content, mode, images] = c.params<MissionMessageParams>();
  auto follow = mode.value_or("chat");
  std::string lowered(follow);
  for (auto& ch : lowered)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  // "ask" and "chat" in any letter case store "ask"; every other value, such as "agent", stores
  // "agent".
  const std::string interaction = lowered == "ask" || lowered == "chat" ? "ask" : "agent";
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    VR_CHECK(store::write_task_interaction_mode(g.conn(), task_id, interaction));
  }
  log::info("[send_mission_message] ENTRY task={} content={} follow_mode={} interaction_mode={}", task_id,
            utf8::take(content, 30), follow, interaction);
  TaskRow row;
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    VR_TRY(r, task_row(g.conn(), task_id));
    row = std::move(r);
  }
  // Comes before the insert, so a refused folder stores no message, though the interaction mode is
  // already written by then.
  VR_CHECK(stored_workspace_usable(row.workspace));
  std::int64_t pending = 0;
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    pending = pending_steps(g.conn(), task_id);
  }
  log::info("[send_mission_message] pending_count={} follow_mode={}", pending, follow);
  std::string stored = content;
  // The conversation gets the number of images, not their data: "Fix it" with two images ends in
  // "[📎 2 image(s) attached]".
  if (images && !images->empty()) stored = fmt::format("{}\n\n[📎 {} image(s) attached]", content, images->size());
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    VR_CHECK(insert_user_message(g.conn(), row, task_id, stored));
    // Works on the text as sent rather than the stored form, which keeps the image note out of the
    // goal.
    if (context::classify_followup_message(content)) VR_CHECK(store::revise_task_goal(g.conn(), task_id, content));
  }
  // Stays "idle" when the status cannot be read, so the message then starts a new turn.
  std::string status = "idle";
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    auto s = store::get_task_status_or_idle(g.conn(), task_id);
    if (s) status = *s;
  }
  // The status is read after the insert, so the message is already in the conversation when it is
  // left to the active turn. Returning here also skips the stop, which would end that turn.
  if (status == "running" || status == "clarifying") {
    log::info("[send_mission_message] Task is {} — message inserted, existing loop will handle it", status);
    return ojson{{"ok", true}, {"delivered", true}, {"message", fmt::format("Message delivered (task is {})", status)}};
  }
  // The stored status and the registry are separate records, so a run may still be registered
  // although the status says otherwise.
  stop(x, task_id);
  auto folder = non_empty(row.workspace);
  TurnBody body;
  // Pending steps take precedence over the mode; the mode selects a body when there are none.
  if (pending >= 1) {
    body = pending_steps_body(x.services, task_id, content, folder);
  } else if (follow == "ask" || follow == "chat" || follow == "agent") {
    body = followup_body(x.services, task_id, content, folder, images);
  } else {
    log::info("[send_mission_message] CHAT follow-up path for task={}", task_id);
    // Receives the conversation instead of the text, and so relies on the message having been
    // inserted above.
    body = chat_turn_body(x.services, row.conversation, folder);
  }
  auto run_id = spawn_mission_turn(x.env(), task_id, std::move(body));
  return ojson{{"ok", true}, {"run_id", run_id}};
}

// Asks the model for a JSON object and stores a specialist once both members are present as
// strings. The database lock is taken after the reply has been checked, so it is not held during a
// model call that may last up to the 90-second limit.
Result<ojson> design_specialist(ipc::Call& c) {
  auto x = ctx_of(c);
  auto prompt = c.params<SpecialistParams>().value;
  auto client = make_client(*x.services, x.app, x.db);
  auto single = protocol::Conversation::prompt(
      "You are an Agent Factory. Parse the user's description and output ONLY a JSON object: "
      "{\"name\": \"...\", \"role_description\": \"...\"}",
      prompt);
  auto reply = llm::ask_model(client, single, nullptr, llm::WholeReply{}, {.limit_secs = 90});
  if (!reply) return fail(std::move(reply.error().message));
  json v = parse_json(llm::reply_text(*reply), false);
  if (v.is_discarded()) return fail("Failed to parse agent JSON");
  // The contains test goes first because indexing a missing key on a mutable json object would
  // insert a null.
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) return fail("Missing name");
  if (!v.contains("role_description") || !v["role_description"].is_string()) return fail("Missing role");
  const auto name = v["name"].get<std::string>();
  {
    VR_TRY(g, x.db.lock(store::kDbLockFailed));
    VR_CHECK(store::insert_specialist(g.conn(), name, v["role_description"].get<std::string>()));
  }
  return ojson(fmt::format("Successfully created specialist: {}", name));
}

// Makes one model call and returns its text unparsed, without storing the draft.
Result<ojson> draft_content_with_agent(ipc::Call& c) {
  auto x = ctx_of(c);
  auto [agent_id, prompt, context_text] = c.params<DraftParams>();
  auto client = make_client(*x.services, x.app, x.db);
  std::string system = "You are a helpful assistant assisting the user in drafting content.";
  // The persona is best effort: if the lock fails or the agent is not found, the general prompt
  // stays and the draft is still made.
  if (agent_id) {
    // The guard lives as long as this if statement, so the lock is released before the model is
    // called.
    if (auto g = x.db.lock()) {
      auto row = store::find_agent_persona(g->conn(), *agent_id);
      if (row && *row)
        system = fmt::format(
            "You are {}. Your role: {}. Help the user draft content based on their prompt and the provided context. "
            "Output ONLY the drafted text, no conversational filler.",
            (*row)->first, (*row)->second);
    }
  }
  auto single = protocol::Conversation::prompt(system, fmt::format("Context:\n{}\n\nTask: {}", context_text, prompt));
  auto reply = llm::ask_model(client, single, nullptr, llm::WholeReply{}, {.limit_secs = 90});
  if (!reply) return fail(std::move(reply.error().message));
  return ojson(llm::reply_text(*reply));
}

}  // namespace

// The strings are the names callers invoke, so changing one breaks its callers even though the
// handler compiles.
void register_mission_commands(ipc::Dispatcher& d) {
  ipc::add_commands(d, ipc::Runs::Task,
                    {{"start_mission", start_mission},
                     {"approve_mission_step", approve_mission_step},
                     {"cancel_mission", cancel_mission},
                     {"resume_mission", resume_mission},
                     {"send_mission_message", send_mission_message},
                     {"design_specialist", design_specialist},
                     {"draft_content_with_agent", draft_content_with_agent}});
}

}  // namespace varnel::mission
