/*
 * Carries out a task's pending steps one after another, each as its own small agent run. A step
 * gets a fresh conversation and loops between model and tools until the model answers without
 * calls, calls a tool that ends the task, fails, or uses up its rounds. The outcome is stored as
 * the step's status and message before the next step starts, and a step that failed does not stop
 * those after it. A database error does: the task goes back to idle and the error is returned. The
 * closing event is announced only after the final rows are stored.
 */
#include "chat/resume_steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/context_prompt.hpp"
#include "agent/loop_support.hpp"
#include "agent/mission_agent.hpp"
#include "agent/model_step.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "context/repo_map.hpp"
#include "core/failure.hpp"
#include "dispatch/tool_executor.hpp"
#include "llm/client.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "mission/project_config.hpp"
#include "mission/task_ops.hpp"
#include "protocol/arg_record.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/conversation.hpp"
#include "protocol/pairing.hpp"
#include "skills/skill_context.hpp"
#include "store/db_state.hpp"
#include "tools/control_args.hpp"
#include "tools/tool_road.hpp"

namespace varnel::chat {

using protocol::ChatMessage;

namespace {

// When completed is false, text holds the reason of the failure; otherwise it is the step's
// summary, which may be empty.
struct StepResult {
  bool completed = true;
  std::string text;
};

std::string step_text_member(const json& o, const char* key) {
  return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

std::set<std::string> step_offered_names(const json& tools) {
  std::set<std::string> out;
  for (const auto& t : tools)
    if (t.is_object()) out.insert(step_text_member(t.value("function", json::object()), "name"));
  // An entry without a usable name yields an empty string above. Dropping it keeps a call with an
  // empty name from counting as offered.
  out.erase("");
  return out;
}

// Only what the step offered runs, and only as the project's rules allow: nobody can
// approve a call here, so one that needs approval is refused with that reason.
std::string step_run_call(turn::TurnServices& services, const std::string& name, const json& args,
                          const std::set<std::string>& offered, const std::string& workspace,
                          const std::string& task_id, const platform::CancelToken& cancel) {
  using protocol::ToolCall;
  using protocol::ToolOutcome;
  // The three policy parts answer in the tool's place with text the model can act on, so a refused
  // call costs a round but does not end the step.
  tools::RoadPolicy policy;
  policy.offered = [&](const std::string& n) { return offered.contains(n); };
  policy.not_offered = [](const ToolCall& c) {
    return ToolOutcome::error("Error: tool '" + c.name + "' is not offered in this step");
  };
  policy.needs_approval = [](const ToolCall& c) {
    return ToolOutcome::denied("Error: tool '" + c.name +
                               "' needs the user's approval in varnel.json, which a resumed step cannot ask for.");
  };
  const tools::Road road{services.tool_table, *services.tools, nullptr, nullptr};
  ToolCall call;
  call.name = name;
  call.args = args;
  auto r = tools::run_road_call(road, policy, std::move(call), protocol::ToolContext{workspace, task_id, &cancel});
  // The step's model reads a failure as one, whatever the tool wrote.
  return protocol::failure_marked_text(std::move(r));
}

StepResult run_step(turn::TurnServices& services, const agent::AgentProfile& agent, protocol::Conversation messages,
                    const json& tools, const std::string& workspace, const std::string& task_id,
                    const platform::CancelToken& cancel) {
  // Taken from the same list that is sent to the model, so what it is shown and what may run
  // cannot drift apart.
  const auto offered = step_offered_names(tools);
  const auto tools_text = llm::ToolsText::offered(tools);
  const auto& table = services.tool_table;
  const std::int64_t limit = step_round_limit(agent.max_turns);
  // What became of the rounds' commits: no round goes on from rows that were lost.
  auto rows = std::make_shared<store::HeldOutcome>();
  for (std::int64_t round = 1;; ++round) {
    // Checked at the top of each round, after the previous round's commit object has gone out of
    // scope. Lost rows fail the step before the model is asked to build on them.
    if (auto lost = store::rows_failure(*rows, services.db)) return {false, std::move(*lost)};
    // What the round's tools write shares one commit at its end.
    store::RoundCommit round_rows(services.db, store::RoundCommit::Durable::Now, rows);
    // Declared after round_rows, which it uses, so it is destroyed first. Swapping the two would
    // leave it without a commit to join.
    turn::JoinRound joined(services, round_rows);
    if (cancel.cancelled()) return {false, cancelled_failure().message};
    auto reply = llm::ask_model(services.model, messages, tools_text ? &*tools_text : nullptr, llm::WholeReply{},
                                {.preferred = agent.preferred_key_id});
    // A cancel during the request can surface as some model error; it is reported as a
    // cancellation so that the reason is the true one.
    if (!reply) return {false, (cancel.cancelled() ? cancelled_failure() : reply.error()).message};
    // A reply that lists no calls is the step's final answer. The fixed text stands in only when
    // the message carries no text at all.
    if (!reply->tool_calls_listed)
      return {true, reply->message && reply->message->text ? std::move(reply->text) : std::string("Step completed.")};
    // A strict provider refuses arguments that are not JSON in the history it is sent;
    // the call itself still runs with the empty object.
    ChatMessage sent = std::move(*reply->message);
    protocol::valid_history_arguments(sent);
    // The ids are kept as JSON because the message is moved into the history before the answers
    // are built. They are matched to reply->tool_calls by index, so both must keep the same order.
    std::vector<json> ids;
    for (const auto& c : sent.listed_calls()) ids.push_back(c.id_json());
    messages.push_back(std::move(sent));
    for (std::size_t i = 0; i < reply->tool_calls.size(); ++i) {
      const std::string& name = reply->tool_calls[i].name;
      json args = tools::call_arguments(reply->tool_calls[i].arguments);
      // The ending tool is not run; its summary argument becomes the step's result. Calls listed
      // before it in the same reply have already run, and those after it are skipped.
      if (protocol::traits_of(*table, name).ends_task) {
        return {true, protocol::read_arg_record<tools::TaskCompleteArgs>(args).summary.value_or("Step completed.")};
      }
      std::string out = step_run_call(services, name, args, offered, workspace, task_id, cancel);
      auto answer = ChatMessage::tool_result(reply->tool_calls[i].id, std::move(out), name);
      // A peer's id of another type goes back as it came.
      if (!ids[i].is_string()) answer.set_call_id(std::move(ids[i]));
      messages.push_back(std::move(answer));
    }
    // Tested after the round's calls have run, so the last allowed round still takes effect. Using
    // up the rounds counts as completed, with an empty text.
    if (round >= limit) return {true, std::string()};
  }
}

// A database error midway: the task is not left "running" with nothing running.
Status end_with_error(const turn::TurnServices& services, const std::string& task_id, std::string error) {
  (void)mission::set_task_status(services, task_id, "idle");
  // The results of these reports are not acted on, so the error returned below stays the one that
  // stopped the steps.
  mission::emit_task_update(services, task_id, std::nullopt, "idle", "❌ Resuming steps stopped: " + error,
                            std::nullopt);
  mission::save_task_message(services, task_id, "system", "❌ Resuming steps stopped: " + error);
  return fail(std::move(error));
}

}  // namespace

// The profile can raise the number of rounds but not lower it under 50: 20 gives 50, 80 gives 80,
// and zero or a negative value gives 50.
std::int64_t step_round_limit(std::int64_t max_turns) { return std::max<std::int64_t>(max_turns, 50); }

// The soul, skills and map blocks bring their own headings and blank lines, so an empty one leaves
// no trace. The docs and memory headings are written even when their text is empty.
std::string step_prompt(const StepPromptParts& p) {
  return "You are " + p.name + " (Specialist). Role: " + p.role + p.soul_block + p.skills_block +
         "\n\nPROJECT ARCHITECTURE:\n" + p.docs + "\n\nKNOWLEDGE VAULT:\n" + p.memory +
         "\n\nStep Objective: " + p.description + "\n\nYOUR WORKSPACE: " + p.workspace + p.map_block +
         "\n\nINSTRUCTIONS: Use tools to achieve the goal. When done, provide a summary of what you accomplished.";
}

Status resume_pending_steps(turn::TurnServices& services, const std::string& task_id, const std::string& workspace_dir,
                            const std::string& user_message, const platform::CancelToken& cancel) {
  platform::CurrentTokenGuard token_scope(cancel);
  VR_TRY(steps, mission::get_pending_task_steps(services, task_id));
  // Comes before the task is touched, so a task with nothing to resume keeps its status and gets
  // no message.
  if (steps.empty()) return fail("No pending steps to resume");
  // Steps run by ascending id, whatever order the query returned them in.
  std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // If the agents cannot be loaded, the steps still run with a default profile instead of failing
  // the task.
  const agent::AgentProfile agent =
      agent::load_mission_agents(services, user_message, cancel).value_or(agent::AgentProfile{});
  mission::save_task_message(services, task_id, "system",
                             fmt::format("▶️ Resuming {} pending step(s)...", steps.size()));
  VR_CHECK(mission::set_task_status(services, task_id, "running"));
  mission::emit_task_update(services, task_id, std::nullopt, "running", "Resuming pending steps...", std::nullopt);
  // The denied tools as the text of a JSON array, for example ["a","b"]. It stays unset when
  // nothing is denied.
  std::optional<std::string> deny;
  if (!agent.tools_deny.empty()) deny = json(agent.tools_deny).dump();

  for (const auto& step : steps) {
    if (cancel.cancelled()) break;
    // From here on the task is marked running, so an error has to leave through end_with_error,
    // which sets it back to idle.
    if (auto r = mission::set_step_status(services, step.id, "executing", std::nullopt, std::nullopt); !r)
      return end_with_error(services, task_id, std::move(r.error()));
    mission::emit_task_update(services, task_id, step.id, "executing", "Executing: " + step.description, std::nullopt);
    mission::save_task_message(services, task_id, "system",
                               fmt::format("▶️ Step {}: {}", step.id, step.description));

    // Gathered anew for each step instead of once before the loop, so a step's prompt is not tied
    // to the state before the earlier steps ran.
    StepPromptParts p;
    p.memory = agent::project_memory_context(workspace_dir);
    p.docs = agent::project_docs_context(workspace_dir);
    if (agent.soul) p.soul_block = "\n\n⚠️ HARD SECURITY RULES:\n" + *agent.soul + "\n";
    // The user's message and the step's description together form the text the skills are chosen
    // by. No heading is added when the result is empty.
    if (auto sk = skills::build_skills_context(std::nullopt, user_message + " " + step.description, workspace_dir,
                                               services.db, agent::skill_options(cancel));
        !sk.empty())
      p.skills_block = "\n\n📚 SKILL REFERENCE:\n" + sk + "\n";
    p.map_block = "\n\nPROJECT MAP:\n" + context::build_repo_map(workspace_dir, 4500, "repo_map.md") + "\n";
    p.name = agent.name;
    p.role = agent.role_description;
    p.description = step.description;
    p.workspace = workspace_dir;
    // Each step starts from these two messages alone; the tool results and summary of an earlier
    // step are not handed on here.
    protocol::Conversation messages;
    messages.push_back(ChatMessage::system(step_prompt(p)));
    messages.push_back(ChatMessage::user("Execute this step: " + step.description +
                                         "\n\nContext from original task: " + user_message));
    const json tools = catalogue::tool_schemas_allowed(deny, *services.tool_table);
    StepResult r = run_step(services, agent, std::move(messages), tools, workspace_dir, task_id, cancel);

    // A failed step is recorded and the loop goes on to the next one. Only a failure to store its
    // outcome stops the run.
    const std::string status = r.completed ? "completed" : "failed";
    if (auto w = mission::set_step_status(services, step.id, status, r.text, std::nullopt); !w)
      return end_with_error(services, task_id, std::move(w.error()));
    if (r.completed) {
      mission::emit_task_update(services, task_id, step.id, "completed", fmt::format("✅ Step {} done", step.id),
                                r.text);
      // The stored message keeps at most 200 characters of the summary, while the step's status
      // row and the event above are given the whole text. Unlike the progress notes, this write is
      // checked.
      if (auto w = mission::store_task_message(services, task_id, "system",
                                               fmt::format("✅ Step {}: {}", step.id, agent::cut_chars(r.text, 200)));
          !w)
        return end_with_error(services, task_id, std::move(w.error()));
    } else {
      mission::emit_task_update(services, task_id, step.id, "failed", fmt::format("❌ Step {} failed", step.id), r.text);
      // The reason of a failure is stored uncut, unlike a summary.
      if (auto w =
              mission::store_task_message(services, task_id, "system", fmt::format("❌ Step {}: {}", step.id, r.text));
          !w)
        return end_with_error(services, task_id, std::move(w.error()));
    }
  }
  // The end's rows are stored before anything says the steps completed.
  if (auto w = mission::set_task_status(services, task_id, "idle"); !w)
    return end_with_error(services, task_id, w.error());
  if (auto w = mission::store_task_message(services, task_id, "system", "✅ All resumed steps completed."); !w)
    return end_with_error(services, task_id, std::move(w.error()));
  // Asks for a failure of the database's sync after the last writes, since the success event below
  // must not go out for rows that were not kept.
  if (auto failed = services.db.sync_failure()) return end_with_error(services, task_id, std::move(*failed));
  // The closure copies task_id but refers to services, so services must live until the
  // announcement has been made.
  turn::announce_end(services, [&services, task_id] {
    mission::emit_task_update(services, task_id, std::nullopt, "idle", "✅ Resumed steps completed.", std::nullopt);
  });
  return {};
}

}  // namespace varnel::chat
