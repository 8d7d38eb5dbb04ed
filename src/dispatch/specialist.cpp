// The specialist loop: one model call per turn until the specialist answers in text
// after having used a tool, runs out of turns, gives up after repeated text-only
// replies, fails or is cancelled. The token is watched at every turn and between tool
// calls, and the model call itself runs under it (the thread's current token).
#include <fmt/format.h>

#include "catalogue/tool_catalogue.hpp"
#include "context/deliverables.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/delegation.hpp"
#include "dispatch/task_host.hpp"
#include "dispatch/tool_executor.hpp"
#include "llm/senders.hpp"
#include "llm/wire.hpp"
#include "mission/project_config.hpp"
#include "mission/task_ops.hpp"
#include "protocol/chat_message.hpp"
#include "protocol/conversation.hpp"
#include "sandbox/delegation.hpp"
#include "sandbox/turn_diff.hpp"
#include "store/db_state.hpp"
#include "store/delegation_subtasks.hpp"
#include "tools/file_reads.hpp"
#include "tools/tool_road.hpp"
#include "turn/turn_services.hpp"
#include "core/json_depth.hpp"

namespace varnel::dispatch {

using protocol::ChatMessage;

namespace {

// Returns an owning copy, so the shortened text stays valid after the viewed string is moved or
// freed.
std::string cut(std::string_view s, std::size_t n) { return std::string(utf8::take(s, n)); }

// A JSON array of names; nothing when the text is absent, not such an array, or empty.
std::optional<std::vector<std::string>> name_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = parse_json(*text, false);
  // Text that did not parse to an array ends here, so a malformed list counts the same as an
  // absent one.
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  // Entries that are not strings are skipped: ["a", 1] gives just "a", and [1] gives an empty
  // list, which the check below turns into nothing.
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  // For the allow list this matters: "[]" means no restriction, not that every tool is withheld.
  if (out.empty()) return std::nullopt;
  return out;
}

// The catalogue and the turn's run-time entries, as the mission is offered them.
json offered_tools(const store::AgentRecord& agent, const std::optional<std::vector<std::string>>& allow,
                   const std::shared_ptr<const protocol::ToolTable>& table) {
  // The deny list is applied first, by the catalogue; the allow list can then only narrow what is
  // left, so a name on both lists is not offered.
  json all = catalogue::tool_schemas_allowed(agent.tools_deny, *table);
  if (!allow) return all;
  json out = json::array();
  for (const auto& t : all) {
    // A schema may carry its name under "function" or at the top level; one with neither gets an
    // empty name and drops out unless the allow list holds an empty string.
    std::string name = t.contains("function") ? t["function"].value("name", "") : t.value("name", "");
    if (std::find(allow->begin(), allow->end(), name) != allow->end()) out.push_back(t);
  }
  return out;
}

// Builds the opening system message. Each optional part brings its own leading blank line and
// stays empty when it does not apply, so the final format string needs no conditions.
std::string system_prompt(const store::AgentRecord& agent, const SpecialistRequest& req, bool manifest) {
  std::string security = agent.soul ? "\n\n⚠️ HARD SECURITY RULES:\n" + *agent.soul + "\n" : "";
  std::string reads;
  // The scope is the mission's task id, which the specialist shares with its parent; that is why
  // these reads can be presented as the parent's.
  auto read = tools::file_reads_for_scope(req.task_id, 3);
  if (!read.empty()) {
    std::string lines;
    for (std::size_t i = 0; i < read.size(); ++i)
      lines += (i ? "\n" : "") + fmt::format("  - `{}` ({} lines)", read[i].first, read[i].second);
    reads = "\n\nFILES IN PARENT CONTEXT:\n" + lines;
  }
  std::string manifest_text;
  if (manifest) {
    std::vector<std::string> parent_reads;
    // Asks again with 5 in place of 3 and keeps only the paths, because the manifest takes no line
    // counts.
    for (auto& [path, lines] : tools::file_reads_for_scope(req.task_id, 5)) parent_reads.push_back(path);
    manifest_text = "\n\n" + sandbox::build_delegation_manifest(req.goal, req.subtask, req.caller_context,
                                                                req.workspace, parent_reads);
  }
  return fmt::format(
      "You are {} (Specialist). Role: {}{}\n\nA colleague ({}) has delegated a sub-task.\nORIGINAL USER GOAL: {}\n"
      "CONTEXT from {}: {}{}{}\n\nYOUR TASK: {}\n\nComplete using your available tools.",
      agent.name, agent.role_description, security, req.parent_agent, req.goal, req.parent_agent, req.caller_context,
      reads, manifest_text, req.subtask);
}

// The agent's own setting can raise the floor but not lower it: max_turns 40 gives 40 for a
// document goal and 50 for any other. A zero or negative setting yields the floor, so the cast to
// unsigned never sees a negative number.
std::uint32_t turn_limit(const store::AgentRecord& agent, std::string_view goal) {
  bool document = context::infer_deliverable_kind(goal) == context::DeliverableKind::DocumentFile;
  std::int32_t floor = document ? 30 : 50;
  return static_cast<std::uint32_t>(agent.max_turns > floor ? agent.max_turns : floor);
}

// Shared ending for each cancellation point of the loop: marks the row, posts the notice and
// returns the cancelled error, which run_specialist_subtask recognises and so writes "cancelled"
// again rather than "failed".
Outcome<std::string> cancelled_ending(turn::TurnServices& services, const SpecialistRequest& req,
                                      const std::string& name) {
  // The guard lives only for this statement, so the connection is released before the notice is
  // saved. If the lock fails, the row is skipped and the notice still goes out.
  if (auto g = services.db.lock())
    (void)store::update_delegation_subtask(g->conn(), req.subtask_id, "cancelled", std::nullopt,
                                           cancelled_failure().message, std::nullopt);
  mission::save_task_message(services, req.task_id, "system", "🛑 " + name + " cancelled.", std::nullopt,
                             mission::MessageNews::Progress);
  return fail_cancelled();
}

// The parameters follow the order id, name, content, while tool_result takes the content before
// the name.
ChatMessage tool_message(const std::string& id, const std::string& name, const std::string& content) {
  return ChatMessage::tool_result(id, content, name);
}

}  // namespace

// Joins every step it is given: 50 of 50 turns with steps a and b reads "Used 50/50 turns without
// finishing. Last steps: a → b".
std::string turn_budget_exhausted_text(std::uint32_t used, std::uint32_t limit, const std::vector<std::string>& steps) {
  std::string joined;
  for (std::size_t i = 0; i < steps.size(); ++i) joined += (i ? " → " : "") + steps[i];
  return "Used " + std::to_string(used) + "/" + std::to_string(limit) +
         " turns without finishing. Last steps: " + (steps.empty() ? std::string("(no tool calls recorded)") : joined);
}

Outcome<std::string> run_specialist(turn::TurnServices& services, const SpecialistRequest& req,
                                    const platform::CancelToken& cancel, const SpecialistSettings& settings) {
  // An agent that cannot be loaded ends the run here, before any message or status update has gone
  // out.
  VR_TRY(agent, mission::get_agent_by_name(services, req.agent_name));
  const bool manifest = mission::load_project_config(req.workspace).features.delegation_manifest_v2;
  auto host = store_task_host(services);
  // The two lists default differently: a missing allow list stays empty-handed and means no
  // restriction, while a missing deny list becomes an empty one that denies nothing.
  const auto allow = name_list(agent.tools_allow);
  const auto deny = name_list(agent.tools_deny).value_or(std::vector<std::string>{});

  protocol::Conversation conversation;
  conversation.push_back(ChatMessage::system(system_prompt(agent, req, manifest)));
  conversation.push_back(ChatMessage::user(req.subtask));
  const json tools = offered_tools(agent, allow, services.tool_table);
  // Built once before the loop, since the offered tools stay the same for the whole run.
  const auto tools_text = llm::ToolsText::offered(tools);
  const std::uint32_t limit = turn_limit(agent, req.goal);
  std::uint32_t used = 0, text_only = 0;
  // Handed to run_delegation_tool_call with each call; whether it is still empty decides below if
  // a text reply may end the run.
  std::vector<std::string> steps;
  sandbox::DelegationMutations receipt;

  mission::save_task_message(services, req.task_id, "system",
                             "🤖 **" + agent.name + "** started · " + cut(req.subtask, 160), std::nullopt,
                             mission::MessageNews::Progress);
  mission::emit_task_update(services, req.task_id, std::nullopt, "running",
                            agent.name + " working on delegated subtask…", std::nullopt);

  while (used < limit) {
    // Counted before the model is asked, so text-only turns use up the budget as well.
    ++used;
    if (cancel.cancelled()) return cancelled_ending(services, req, agent.name);
    auto reply = llm::ask_model(services.model, conversation, tools_text ? &*tools_text : nullptr, llm::WholeReply{},
                                {.preferred = agent.preferred_key_id});
    // Checked before the reply's error, so a model call cut short by cancellation ends as
    // cancelled and not as a model failure.
    if (cancel.cancelled()) return cancelled_ending(services, req, agent.name);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const bool said = reply->message && reply->message->text;  // its content was a text
    if (said) {
      auto thought = utf8::trim(reply->text);
      if (!thought.empty() && thought != "Thinking...")
        mission::save_task_message(services, req.task_id, "Thought", "[" + agent.name + "] " + std::string(thought),
                                   std::nullopt, mission::MessageNews::Progress);
    }
    if (reply->tool_calls_listed) {
      // Matters when a tool turn left no step behind, for instance one whose only call was a
      // refused delegation: the count of text-only replies starts again.
      text_only = 0;
      // Only the message is moved out; the calls run below come from reply->tool_calls, a separate
      // field.
      ChatMessage sent = std::move(*reply->message);
      // A strict provider refuses an empty list; the reply still counts as a tool turn.
      if (sent.calls() && sent.calls()->empty()) sent.drop_calls();
      sent.default_role("assistant");
      // The assistant message has to precede the tool results, because they refer to its call ids.
      conversation.push_back(std::move(sent));
      for (auto& tc : reply->tool_calls) {
        const std::string& id = tc.id;
        const std::string& name = tc.name;
        json args = tools::call_arguments(tc.arguments);
        const protocol::ToolTraits traits = protocol::traits_of(*services.tool_table, name);
        if (traits.delegates) {
          // A refused call is still answered, so its id does not stay without a result in the
          // conversation.
          conversation.push_back(tool_message(id, name, "ERROR: Recursive delegation not allowed."));
          continue;
        }
        if (cancel.cancelled()) return cancelled_ending(services, req, agent.name);
        // Must be read before the call runs, since afterwards the file may already hold the new
        // content.
        auto before = manifest ? sandbox::read_edit_target(traits, args, req.workspace) : std::nullopt;
        DelegatedCall call{req.task_id, req.subtask_id, agent.name, req.goal, name, args, req.workspace, allow, deny};
        auto result = run_delegation_tool_call(call, services, steps, settings, *host, cancel);
        // Only a successful call enters the receipt, so a failed edit is not reported as a change.
        if (manifest && result.ok()) sandbox::capture_mutation_before(receipt, traits, args, req.workspace, before);
        // A failed call's text goes back to the model too; the loop carries on and lets it react.
        conversation.push_back(tool_message(id, name, result.text));
      }
      // Text sent along with tool calls was saved as a thought but does not finish the subtask;
      // only a reply without calls can.
      continue;
    }
    std::string text = said ? std::move(reply->text) : "No response";
    if (steps.empty()) {
      // The first two such replies get the reminder below; a third without a tool turn between
      // them fails the run.
      if (++text_only >= 3)
        return fail(fmt::format("Specialist returned text only with no tool use after {} turns. Last reply: {}", used,
                                cut(text, 200)));
      // When the reply has no message, one is made from the text so that the reminder still
      // follows an assistant turn.
      ChatMessage sent = reply->message ? std::move(*reply->message) : ChatMessage::assistant(text);
      sent.default_role("assistant");
      conversation.push_back(std::move(sent));
      conversation.push_back(ChatMessage::user(
          "You replied with text but used no tools yet. YOUR TASK: " + req.subtask +
          "\nUse write_file/edit_file/run_shell (or other tools) to make progress. Do not ask the user "
          "questions — finish the subtask yourself."));
      continue;
    }
    // The cuts shorten only the receipt and the saved message; the parent receives the whole text.
    receipt.summary = cut(text, 500);
    mission::save_task_message(services, req.task_id, agent.name, "✅ Subtask finished:\n" + cut(text, 800),
                               std::nullopt, mission::MessageNews::Progress);
    std::string out = text +
                      "\n\n[DELEGATION_RETURNED] Parent (Tovak): verify the subtask deliverable. If incomplete, "
                      "continue with write_file/run_shell yourself — do not wait for the user.";
    if (manifest) {
      // The diff stands in when the captures recorded no changed file; otherwise the receipt
      // already names the changes.
      if (receipt.changed_files.empty())
        if (auto diff = sandbox::render_turn_diff(specialist_diff_scope(req.task_id, req.subtask_id)))
          out += "\n\n[SPECIALIST TURN DIFF]\n" + *diff;
      out += "\n\n" + sandbox::build_delegation_receipt(receipt);
    }
    return out;
  }
  // Reached only when every allowed turn was used without an accepted text answer.
  return fail(turn_budget_exhausted_text(used, limit, steps));
}

// The entry run_with_workspace_lock calls, with the workspace lock already held when the subtask
// needs it.
Outcome<std::string> run_delegate_step(turn::TurnServices& services, const SpecialistRequest& req,
                                       const platform::CancelToken& cancel, const SpecialistSettings& settings) {
  return run_specialist(services, req, cancel, settings);
}

}  // namespace varnel::dispatch
