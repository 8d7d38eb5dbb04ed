/*
 * Binds the learning commands' names to handlers in two tables. With one exception, store commands
 * decode a parameters record and pass its fields straight to a store function, and they are
 * registered to run off the main executor. Task commands are asynchronous and have bodies of their
 * own, which call the model, read rows under the database lock or shape a reply. Handlers reach
 * the database, event bus and model settings through the call when they run, while the tool table
 * is captured at registration and shared by the two retrospective commands that use it.
 */
#include "learning/commands.hpp"

#include "ipc/command_list.hpp"
#include "learning/enrichment.hpp"
#include "learning/materials.hpp"
#include "learning/retrospective.hpp"
#include "learning/trail.hpp"
#include "llm/client.hpp"
#include "platform/events.hpp"
#include "protocol/tool_entry.hpp"
#include "store/concept_map.hpp"
#include "store/db_state.hpp"
#include "store/journal_export.hpp"
#include "store/knowledge_cards.hpp"
#include "store/learning_journal.hpp"
#include "store/learning_materials.hpp"
#include "store/learning_trail.hpp"
#include "store/retrospective_store.hpp"
#include "store/task_review.hpp"

namespace varnel::learning {

namespace {

using ipc::Call;
using I64 = std::int64_t;
using Str = std::string;

using TaskParams = ipc::common::One<"taskId">;
using CardsParams = ipc::common::Two<"taskId", Str, "cardsJson", Str>;
using CardsOfParams = ipc::common::One<"taskId", std::optional<Str>>;
using ReviewCardParams = ipc::common::Two<"cardId", I64, "quality", I64>;
using ConceptsParams = ipc::common::One<"conceptsJson">;
using CategoryParams = ipc::common::One<"category", std::optional<Str>>;
using IdParams = ipc::common::One<"id", I64>;
using NoteParams = ipc::common::Two<"id", I64, "note", Str>;
using PageParams = ipc::common::Two<"url", Str, "title", Str>;
struct ReviewParams {
  Str task_id, steps_json, quiz_json, concepts_json;
};
// The order listed here, not the struct's, is the order in which save_task_review receives the
// values. All four are strings, so swapping two entries would still compile and send texts to the
// wrong arguments.
VARNEL_RECORD(ReviewParams, field("taskId", &T::task_id), field("stepsJson", &T::steps_json),
              field("quizJson", &T::quiz_json), field("conceptsJson", &T::concepts_json))
struct ProgressParams {
  Str task_id;
  std::optional<Str> current_tab;
  std::optional<I64> review_step, quiz_step;
  std::optional<Str> quiz_answers_json;
  std::optional<bool> is_complete;
};
VARNEL_RECORD(ProgressParams, field("taskId", &T::task_id), field("currentTab", &T::current_tab),
              field("reviewStep", &T::review_step), field("quizStep", &T::quiz_step),
              field("quizAnswersJson", &T::quiz_answers_json), field("isComplete", &T::is_complete))
struct QuizParams {
  Str question, ideal, answer;
};
// The keys callers send differ from the member names for two of the three: idealAnswer fills ideal
// and userAnswer fills answer.
VARNEL_RECORD(QuizParams, field("question", &T::question), field("idealAnswer", &T::ideal),
              field("userAnswer", &T::answer))

const store::DbState& db(Call& c) { return c.state<store::DbState>(); }

// What a body over the store passes on are its record's fields, in order.
template <class P = ipc::NoParams>
ipc::Handler on_db(auto fn) {
  // The function is called as fn(db, fields...): review_card with cardId 7 and quality 4 becomes
  // store::review_card(db, 7, 4), and a command without a record becomes fn(db).
  return ipc::with_state<store::DbState, P>(fn);
}

void register_store_commands(ipc::Dispatcher& d) {
  ipc::add_commands(
      d, ipc::Runs::OffMain,
      {// the cards and the concept map
       {"add_knowledge_cards", on_db<CardsParams>(store::add_knowledge_cards)},
       {"get_knowledge_cards", on_db<CardsOfParams>(store::get_knowledge_cards)},
       {"get_due_cards", on_db(store::get_due_cards)},
       {"get_card_stats", on_db(store::get_card_stats)},
       {"review_card", on_db<ReviewCardParams>(store::review_card)},
       {"upsert_concepts", on_db<ConceptsParams>(store::upsert_concepts)},
       {"get_concept_map", on_db(store::get_concept_map)},
       // the journal
       {"get_journal_entries", on_db<CategoryParams>(store::get_journal_entries)},
       {"save_to_journal", on_db<IdParams>(store::save_to_journal)},
       {"unsave_from_journal", on_db<IdParams>(store::unsave_from_journal)},
       {"update_journal_note", on_db<NoteParams>(store::update_journal_note)},
       {"delete_journal_entry", on_db<IdParams>(store::delete_journal_entry)},
       {"save_page_to_journal", on_db<PageParams>(store::save_page_to_journal)},
       {"export_journal_markdown", on_db(store::export_journal_markdown)},
       // the task's review
       {"save_task_review", on_db<ReviewParams>(store::save_task_review)},
       {"update_review_progress", ipc::with_params<ProgressParams>([](Call& c, const ProgressParams& a) {
          // The store takes these five as one struct, so this command unpacks its record itself
          // instead of using on_db. The values are placed by position and must follow
          // ReviewProgress's member order.
          store::ReviewProgress p{a.current_tab, a.review_step, a.quiz_step, a.quiz_answers_json, a.is_complete};
          return store::update_review_progress(db(c), a.task_id, p);
        })}});
}

llm::LlmClient model_for(Call& c) { return llm::new_llm_client(db(c), c.registry().find_shared<llm::LlmSettings>()); }

// Each lambda that captures tools holds its own shared_ptr copy, so the table lives as long as the
// registered handler. The pointer must not be null, because the enrichment body dereferences it.
void register_task_commands(ipc::Dispatcher& d, const std::shared_ptr<const protocol::ToolTable>& tools) {
  ipc::add_commands(
      d, ipc::Runs::Task,
      {{"regenerate_retrospective_tree",
        ipc::with_params<TaskParams>([tools](Call& c, const TaskParams& p) -> Result<ojson> {
          VR_TRY(n, regenerate_retrospective_tree_body(db(c), c.registry().find<platform::EventBus>(), p.value, tools));
          json out = {{"node_count", n}, {"status", "ok"}, {"task_id", p.value}};
          return to_ordered(out);
        })},
       {"get_retrospective_nodes", ipc::with_params<TaskParams>([](Call& c, const TaskParams& p) -> Result<ojson> {
          // Declared outside the block so the rows outlive the lock guard: they are moved out, the
          // guard is released at the brace, and the conversion to JSON runs without holding the
          // database.
          std::vector<store::RetrospectiveNode> nodes;
          {
            VR_TRY(g, store::lock_db(db(c)));
            VR_TRY(rows, store::list_retrospective_nodes(g.conn(), p.value));
            nodes = std::move(rows);
          }
          return ojson(nodes);
        })},
       {"enrich_retrospective_narrative",
        ipc::with_params<TaskParams>([tools](Call& c, const TaskParams& p) -> Result<ojson> {
          // A null bus is accepted here, since the enrichment emits its event only when it has
          // one. The count n is the size of the whole tree, not the number of nodes the model
          // changed.
          VR_TRY(n, enrich_retrospective_narrative_bg(model_for(c), db(c), c.registry().find<platform::EventBus>(),
                                                      p.value, *tools));
          json out = {{"enriched", true}, {"node_count", n}, {"status", "ok"}, {"task_id", p.value}};
          return to_ordered(out);
        })},
       {"generate_learning", ipc::with_params<TaskParams>([](Call& c, const TaskParams& p) -> Result<ojson> {
          return generate_learning(model_for(c), db(c), c.registry().find<platform::EventBus>(), p.value);
        })},
       {"evaluate_quiz", ipc::with_params<QuizParams>([](Call& c, const QuizParams& p) -> Result<ojson> {
          VR_TRY(out, evaluate_quiz(model_for(c), p.question, p.ideal, p.answer));
          return to_ordered(out);
        })},
       {"get_task_review", ipc::with_params<TaskParams>([](Call& c, const TaskParams& p) -> Result<ojson> {
          VR_TRY(g, db(c).lock(store::kDbLockFailed));
          VR_TRY(row, store::read_task_review(g.conn(), p.value));
          // A task without a review is a successful reply of JSON null, which callers can tell
          // apart from the error a failed lock or read returns.
          if (!row) return ojson(nullptr);
          return ojson(*row);
        })},
       {"get_learning_trail", ipc::with_params<TaskParams>([](Call& c, const TaskParams& p) -> Result<ojson> {
          VR_TRY(g, db(c).lock(store::kDbLockFailed));
          (void)backfill_learning_references(g.conn(), p.value);
          // Read after the backfill and under the same guard, so references it has just added are
          // in the reply. The backfill's own result is dropped, and its failure does not stop the
          // listing.
          VR_TRY(rows, store::read_learning_trail(g.conn(), p.value));
          return ojson(rows);
        })}});
}

}  // namespace

void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> tools) {
  // An empty table replaces a null one before the handlers copy the pointer, so they can
  // dereference it without a check.
  if (!tools) tools = std::make_shared<const protocol::ToolTable>();
  register_task_commands(d, tools);
  register_store_commands(d);
}

}  // namespace varnel::learning
