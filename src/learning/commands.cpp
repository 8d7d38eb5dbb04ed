#include "learning/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "learning/enrichment.hpp"
#include "learning/materials.hpp"
#include "learning/retrospective.hpp"
#include "learning/trail.hpp"
#include "llm/client.hpp"
#include "platform/events.hpp"
#include "store/concept_map.hpp"
#include "store/db_state.hpp"
#include "store/journal_export.hpp"
#include "store/knowledge_cards.hpp"
#include "store/learning_materials.hpp"
#include "store/learning_trail.hpp"
#include "store/learning_journal.hpp"
#include "store/retrospective_store.hpp"
#include "store/task_review.hpp"

namespace varnel::learning {

namespace {

using ipc::Call;
using ipc::reply;
using I64 = std::int64_t;
using Str = std::string;

struct TaskParams { Str task_id; };
VARNEL_RECORD(TaskParams, field("taskId", &T::task_id))
struct CardsParams { Str task_id, cards_json; };
VARNEL_RECORD(CardsParams, field("taskId", &T::task_id), field("cardsJson", &T::cards_json))
struct CardsOfParams { std::optional<Str> task_id; };
VARNEL_RECORD(CardsOfParams, field("taskId", &T::task_id))
struct ReviewCardParams { I64 card_id = 0, quality = 0; };
VARNEL_RECORD(ReviewCardParams, field("cardId", &T::card_id), field("quality", &T::quality))
struct ConceptsParams { Str concepts_json; };
VARNEL_RECORD(ConceptsParams, field("conceptsJson", &T::concepts_json))
struct CategoryParams { std::optional<Str> category; };
VARNEL_RECORD(CategoryParams, field("category", &T::category))
struct IdParams { I64 id = 0; };
VARNEL_RECORD(IdParams, field("id", &T::id))
struct NoteParams { I64 id = 0; Str note; };
VARNEL_RECORD(NoteParams, field("id", &T::id), field("note", &T::note))
struct PageParams { Str url, title; };
VARNEL_RECORD(PageParams, field("url", &T::url), field("title", &T::title))
struct ReviewParams { Str task_id, steps_json, quiz_json, concepts_json; };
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
struct QuizParams { Str question, ideal, answer; };
VARNEL_RECORD(QuizParams, field("question", &T::question), field("idealAnswer", &T::ideal),
              field("userAnswer", &T::answer))

const store::DbState& db(Call& c) { return c.state<store::DbState>(); }

void register_cards_and_concepts(ipc::Dispatcher& d) {
  d.sync_off_main("add_knowledge_cards", [](Call& c) {
    auto p = c.params<CardsParams>();
    return reply(store::add_knowledge_cards(db(c), p.task_id, p.cards_json));
  });
  d.sync_off_main("get_knowledge_cards", [](Call& c) {
    return reply(store::get_knowledge_cards(db(c), c.params<CardsOfParams>().task_id));
  });
  d.sync_off_main("get_due_cards", [](Call& c) { return reply(store::get_due_cards(db(c))); });
  d.sync_off_main("review_card", [](Call& c) {
    auto p = c.params<ReviewCardParams>();
    return reply(store::review_card(db(c), p.card_id, p.quality));
  });
  d.sync_off_main("get_card_stats", [](Call& c) { return reply(store::get_card_stats(db(c))); });

  d.sync_off_main("upsert_concepts", [](Call& c) {
    return reply(store::upsert_concepts(db(c), c.params<ConceptsParams>().concepts_json));
  });
  d.sync_off_main("get_concept_map", [](Call& c) { return reply(store::get_concept_map(db(c))); });
}

void register_journal_and_review(ipc::Dispatcher& d) {
  d.sync_off_main("get_journal_entries", [](Call& c) {
    return reply(store::get_journal_entries(db(c), c.params<CategoryParams>().category));
  });
  d.sync_off_main("save_to_journal", [](Call& c) { return reply(store::save_to_journal(db(c), c.params<IdParams>().id)); });
  d.sync_off_main("unsave_from_journal", [](Call& c) { return reply(store::unsave_from_journal(db(c), c.params<IdParams>().id)); });
  d.sync_off_main("update_journal_note", [](Call& c) {
    auto p = c.params<NoteParams>();
    return reply(store::update_journal_note(db(c), p.id, p.note));
  });
  d.sync_off_main("delete_journal_entry", [](Call& c) { return reply(store::delete_journal_entry(db(c), c.params<IdParams>().id)); });
  d.sync_off_main("save_page_to_journal", [](Call& c) {
    auto p = c.params<PageParams>();
    return reply(store::save_page_to_journal(db(c), p.url, p.title));
  });
  d.sync_off_main("export_journal_markdown", [](Call& c) { return reply(store::export_journal_markdown(db(c))); });

  d.sync_off_main("save_task_review", [](Call& c) {
    auto p = c.params<ReviewParams>();
    return reply(store::save_task_review(db(c), p.task_id, p.steps_json, p.quiz_json, p.concepts_json));
  });
  d.sync_off_main("update_review_progress", [](Call& c) {
    auto a = c.params<ProgressParams>();
    store::ReviewProgress p{a.current_tab, a.review_step, a.quiz_step, a.quiz_answers_json, a.is_complete};
    return reply(store::update_review_progress(db(c), a.task_id, p));
  });
}

llm::LlmClient model_for(Call& c) {
  return llm::new_llm_client(db(c),
                             c.registry().find_shared<llm::LlmSettings>());
}

void register_retrospective(ipc::Dispatcher& d) {
  d.async("regenerate_retrospective_tree", [](Call& c) -> Result<ojson> {
    auto taskId = c.params<TaskParams>().task_id;
    VR_TRY(n, regenerate_retrospective_tree_body(db(c), c.registry().find<platform::EventBus>(), taskId));
    json out = {{"node_count", n}, {"status", "ok"}, {"task_id", taskId}};
    return to_ordered(out);
  });
  d.async("get_retrospective_nodes", [](Call& c) -> Result<ojson> {
    auto taskId = c.params<TaskParams>().task_id;
    std::vector<store::RetrospectiveNode> nodes;
    {
      VR_TRY(g, store::lock_db(db(c)));
      VR_TRY(rows, store::list_retrospective_nodes(g.conn(), taskId));
      nodes = std::move(rows);
    }
    return ojson(nodes);
  });
  d.async("enrich_retrospective_narrative", [](Call& c) -> Result<ojson> {
    auto taskId = c.params<TaskParams>().task_id;
    VR_TRY(n, enrich_retrospective_narrative_bg(model_for(c), db(c), c.registry().find<platform::EventBus>(), taskId));
    json out = {{"enriched", true}, {"node_count", n}, {"status", "ok"}, {"task_id", taskId}};
    return to_ordered(out);
  });
}

void register_materials(ipc::Dispatcher& d) {
  d.async("generate_learning", [](Call& c) -> Result<ojson> {
    auto taskId = c.params<TaskParams>().task_id;
    return generate_learning(model_for(c), db(c), c.registry().find<platform::EventBus>(), taskId);
  });
  d.async("evaluate_quiz", [](Call& c) -> Result<ojson> {
    auto p = c.params<QuizParams>();
    VR_TRY(out, evaluate_quiz(model_for(c), p.question, p.ideal, p.answer));
    return to_ordered(out);
  });
  d.async("get_task_review", [](Call& c) -> Result<ojson> {
    auto taskId = c.params<TaskParams>().task_id;
    VR_TRY(g, db(c).lock(store::kDbLockFailed));
    VR_TRY(row, store::read_task_review(g.conn(), taskId));
    if (!row) return ojson(nullptr);
    return ojson(*row);
  });
  d.async("get_learning_trail", [](Call& c) -> Result<ojson> {
    auto taskId = c.params<TaskParams>().task_id;
    VR_TRY(g, db(c).lock(store::kDbLockFailed));
    (void)backfill_learning_references(g.conn(), taskId);
    VR_TRY(rows, store::read_learning_trail(g.conn(), taskId));
    return ojson(rows);
  });
}

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  register_retrospective(d);
  register_materials(d);
  register_cards_and_concepts(d);
  register_journal_and_review(d);
}

}  // namespace varnel::learning
