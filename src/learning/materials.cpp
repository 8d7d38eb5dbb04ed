/*
 * Turns a mission's recorded decisions into quiz questions with one model call, and grades a
 * single answer with another. generate_learning returns early for a running or unknown task and
 * for a stored quiz that is still current. Otherwise it gathers the goal, decision points, ledger
 * and the planned and executed nodes, builds the prompt from them, asks the model, parses the
 * reply, stores the questions and then emits the event. The lock is taken anew for each read, so
 * the reads are not one snapshot and the task may change between them.
 */
#include "learning/materials.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "learning/prompts.hpp"
#include "llm/client.hpp"
#include "llm/senders.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/events.hpp"
#include "store/retrospective_store.hpp"
#include "store/task_goals.hpp"

namespace varnel::learning {

namespace {

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

ojson status_object(const char* status, const char* message) { return ojson{{"message", message}, {"status", status}}; }

}  // namespace

// Recorded points take precedence over the ledger's own decisions, which are listed only when
// there are no points. Failed directions and reusable rules are added in both cases. With two
// points and a ledger holding one decision and one rule, the text has the two numbered questions
// and the rule, but not the ledger's decision.
std::string decisions_text(const std::vector<store::DecidedPoint>& points,
                           const std::optional<mission::TaskLedger>& ledger) {
  std::string out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    out += std::to_string(i + 1) + ". Question: " + p.question + "\n   Selected Option: " + p.chosen_option + "\n";
    if (p.rationale && !blank(*p.rationale)) out += "   Rationale: " + *p.rationale + "\n";
  }
  if (points.empty()) out = "No explicit decision points were recorded during execution.";
  // A ledger whose three lists are all empty counts as no ledger, so the placeholder sentence set
  // above survives.
  if (!ledger || (ledger->decisions.empty() && ledger->failed_directions.empty() && ledger->reusable_rules.empty()))
    return out;
  if (points.empty()) {
    // The placeholder must go before ledger text is added, or the prompt would deny decisions and
    // then list them.
    out.clear();
    if (!ledger->decisions.empty()) {
      out += "Key decisions:\n";
      // The caps of 6, 8 and 6 entries keep the first items of each list and bound the prompt's
      // length.
      for (std::size_t i = 0; i < ledger->decisions.size() && i < 6; ++i) {
        const auto& d = ledger->decisions[i];
        out += "- " + d.label + " -> " + d.chosen + (blank(d.rationale) ? "" : " (" + d.rationale + ")") + "\n";
      }
    }
  }
  if (!ledger->failed_directions.empty()) {
    out += "\nFailed directions / lessons (what did NOT work):\n";
    for (std::size_t i = 0; i < ledger->failed_directions.size() && i < 8; ++i)
      out += "- " + ledger->failed_directions[i] + "\n";
  }
  if (!ledger->reusable_rules.empty()) {
    out += "\nReusable rules learned this run:\n";
    for (std::size_t i = 0; i < ledger->reusable_rules.size() && i < 6; ++i)
      out += "- " + ledger->reusable_rules[i] + "\n";
  }
  return out;
}

Result<ojson> generate_learning(const llm::LlmClient& model, const store::DbState& db, platform::EventBus* bus,
                                const std::string& task_id) {
  // Each call yields a fresh guard that lives until the end of the enclosing block. That is why
  // the reads below sit in blocks of their own.
  auto locked = [&]() { return store::db_lock_or_err_short(db.lock(store::kDbLockShort)); };
  std::string status;
  {
    VR_TRY(g, locked());
    status = store::learning_task_status(g.conn(), task_id);
  }
  if (status == "executing" || status == "running" || status == "thinking")
    return status_object("running", "Learning materials will be available after the mission completes.");
  if (status == "not_found" || status == "unknown")
    return status_object("not_ready", "No mission data found for this task.");

  std::optional<store::StoredQuiz> stored;
  {
    VR_TRY(g, locked());
    stored = store::stored_quiz(g.conn(), task_id);
  }
  if (stored) {
    bool newer = false;
    {
      VR_TRY(g, locked());
      newer = store::conversation_has_newer_message(g.conn(), task_id, stored->updated_at);
    }
    // The stored quiz is reused only if it holds at least one question and no message is newer
    // than its updated_at. In any other case the run goes on and generates a new one.
    if (has_quiz_questions(stored->quiz_json) && !newer)
      return ojson{{"status", "exists"}, {"steps", stored->steps_json}};
  }

  std::string goal, workspace;
  std::vector<store::DecidedPoint> points;
  {
    VR_TRY(g, locked());
    goal = store::task_goal_or_unknown(g.conn(), task_id);
  }
  {
    VR_TRY(g, locked());
    VR_TRY(rows, store::decided_points(g.conn(), task_id));
    points = std::move(rows);
  }
  {
    VR_TRY(g, locked());
    workspace = store::task_workspace_or_empty(g.conn(), task_id);
  }
  std::optional<mission::TaskLedger> ledger;
  // Without a workspace no ledger is loaded, and decisions_text then works from the points alone.
  if (!workspace.empty()) ledger = mission::load_task_ledger(workspace, task_id);
  const std::string decisions = decisions_text(points, ledger);
  // This loader is given the DbState itself rather than a connection, so it is called while no
  // guard from here is held.
  const auto planned = store::load_task_tree_rows(db, task_id);
  std::vector<store::RetrospectiveNode> executed;
  {
    VR_TRY(g, locked());
    // A failed read is tolerated here, unlike that of the decided points: the list stays empty and
    // the prompt simply has no execution path.
    if (auto rows = store::list_retrospective_nodes_by_sequence(g.conn(), task_id)) executed = std::move(*rows);
  }
  const json messages = quiz_generation_prompt(goal, decisions, retrospective_path_block(planned, executed));
  const std::string system(json_str_content(messages.empty() ? nullptr : &messages[0])
                               .value_or("You are a learning assistant. Output ONLY valid JSON."));
  const std::string user(json_str_content(messages.size() > 1 ? &messages[1] : nullptr).value_or(""));
  std::optional<std::int64_t> key;
  {
    VR_TRY(g, locked());
    key = store::get_task_preferred_key(g.conn(), task_id);
  }
  auto prompt = protocol::Conversation::prompt(system, user);
  auto reply = llm::ask_model(model, prompt, nullptr, llm::WholeReply{}, {.preferred = key, .limit_secs = 90});
  if (!reply) return fail("Quiz generation failed: " + reply.error().message);
  // Parsing comes before the write, so a reply that can't be used ends the run with the stored
  // quiz untouched.
  VR_TRY(materials, parse_learning_materials(llm::reply_text(*reply)));
  {
    VR_TRY(g, locked());
    VR_CHECK(store::write_generated_quiz(g.conn(), task_id, materials["quiz_questions"].dump()));
  }
  // Emitted after the write has succeeded and its guard is gone, so a listener that reads the quiz
  // finds the new one.
  if (bus) bus->emit(platform::events::LearningGenerated{task_id});
  return ojson{{"materials", std::move(materials)}, {"status", "generated"}};
}

Result<json> evaluate_quiz(const llm::LlmClient& model, const std::string& question, const std::string& ideal_answer,
                           const std::string& user_answer) {
  const json messages = quiz_evaluation_prompt(question, ideal_answer, user_answer);
  // Indexing without a size check relies on quiz_evaluation_prompt returning exactly two messages,
  // system first and user second.
  const std::string system(json_str_content(&messages[0]).value_or(""));
  const std::string user(json_str_content(&messages[1]).value_or(""));
  auto prompt = protocol::Conversation::prompt(system, user);
  auto reply = llm::ask_model(model, prompt, nullptr, llm::WholeReply{}, {.limit_secs = 90});
  if (!reply) return fail("Quiz evaluation failed: " + reply.error().message);
  return parse_quiz_evaluation(llm::reply_text(*reply));
}

void auto_generate_learning(const std::shared_ptr<platform::EventBus>& bus, const store::DbState& db,
                            std::shared_ptr<const llm::LlmSettings> settings, const std::string& task_id) {
  log::info("[VR-Learning] 🎓 Auto-generating learning materials in background for {}", task_id);
  const auto model = llm::new_llm_client(db, std::move(settings));
  (void)generate_learning(model, db, bus.get(), task_id);
}

}  // namespace varnel::learning
