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

const store::DbState& db(Call& c) { return c.state<store::DbState>(); }

void register_cards_and_concepts(ipc::Dispatcher& d) {
  d.sync_off_main("add_knowledge_cards", [](Call& c) {
    auto taskId = c.arg<Str>("taskId");
    auto cardsJson = c.arg<Str>("cardsJson");
    return reply(store::add_knowledge_cards(db(c), taskId, cardsJson));
  });
  d.sync_off_main("get_knowledge_cards", [](Call& c) { return reply(store::get_knowledge_cards(db(c), c.opt<Str>("taskId"))); });
  d.sync_off_main("get_due_cards", [](Call& c) { return reply(store::get_due_cards(db(c))); });
  d.sync_off_main("review_card", [](Call& c) {
    auto cardId = c.arg<I64>("cardId");
    auto quality = c.arg<I64>("quality");
    return reply(store::review_card(db(c), cardId, quality));
  });
  d.sync_off_main("get_card_stats", [](Call& c) { return reply(store::get_card_stats(db(c))); });

  d.sync_off_main("upsert_concepts", [](Call& c) { return reply(store::upsert_concepts(db(c), c.arg<Str>("conceptsJson"))); });
  d.sync_off_main("get_concept_map", [](Call& c) { return reply(store::get_concept_map(db(c))); });
}

void register_journal_and_review(ipc::Dispatcher& d) {
  d.sync_off_main("get_journal_entries", [](Call& c) { return reply(store::get_journal_entries(db(c), c.opt<Str>("category"))); });
  d.sync_off_main("save_to_journal", [](Call& c) { return reply(store::save_to_journal(db(c), c.arg<I64>("id"))); });
  d.sync_off_main("unsave_from_journal", [](Call& c) { return reply(store::unsave_from_journal(db(c), c.arg<I64>("id"))); });
  d.sync_off_main("update_journal_note", [](Call& c) {
    auto id = c.arg<I64>("id");
    auto note = c.arg<Str>("note");
    return reply(store::update_journal_note(db(c), id, note));
  });
  d.sync_off_main("delete_journal_entry", [](Call& c) { return reply(store::delete_journal_entry(db(c), c.arg<I64>("id"))); });
  d.sync_off_main("save_page_to_journal", [](Call& c) {
    auto url = c.arg<Str>("url");
    auto title = c.arg<Str>("title");
    return reply(store::save_page_to_journal(db(c), url, title));
  });
  d.sync_off_main("export_journal_markdown", [](Call& c) { return reply(store::export_journal_markdown(db(c))); });

  d.sync_off_main("save_task_review", [](Call& c) {
    auto taskId = c.arg<Str>("taskId");
    auto stepsJson = c.arg<Str>("stepsJson");
    auto quizJson = c.arg<Str>("quizJson");
    auto conceptsJson = c.arg<Str>("conceptsJson");
    return reply(store::save_task_review(db(c), taskId, stepsJson, quizJson, conceptsJson));
  });
  d.sync_off_main("update_review_progress", [](Call& c) {
    auto taskId = c.arg<Str>("taskId");
    store::ReviewProgress p{c.opt<Str>("currentTab"), c.opt<I64>("reviewStep"), c.opt<I64>("quizStep"),
                            c.opt<Str>("quizAnswersJson"), c.opt<bool>("isComplete")};
    return reply(store::update_review_progress(db(c), taskId, p));
  });
}

llm::LlmClient model_for(Call& c) {
  return llm::new_llm_client(db(c),
                             c.registry().find_shared<llm::LlmSettings>());
}

void register_retrospective(ipc::Dispatcher& d) {
  d.async("regenerate_retrospective_tree", [](Call& c) -> Result<ojson> {
    auto taskId = c.arg<Str>("taskId");
    VR_TRY(n, regenerate_retrospective_tree_body(db(c), c.registry().find<platform::EventBus>(), taskId));
    json out = {{"node_count", n}, {"status", "ok"}, {"task_id", taskId}};
    return to_ordered(out);
  });
  d.async("get_retrospective_nodes", [](Call& c) -> Result<ojson> {
    auto taskId = c.arg<Str>("taskId");
    std::vector<store::RetrospectiveNode> nodes;
    {
      VR_TRY(g, store::lock_db(db(c)));
      VR_TRY(rows, store::list_retrospective_nodes(g.conn(), taskId));
      nodes = std::move(rows);
    }
    return ojson(nodes);
  });
  d.async("enrich_retrospective_narrative", [](Call& c) -> Result<ojson> {
    auto taskId = c.arg<Str>("taskId");
    VR_TRY(n, enrich_retrospective_narrative_bg(model_for(c), db(c), c.registry().find<platform::EventBus>(), taskId));
    json out = {{"enriched", true}, {"node_count", n}, {"status", "ok"}, {"task_id", taskId}};
    return to_ordered(out);
  });
}

void register_materials(ipc::Dispatcher& d) {
  d.async("generate_learning", [](Call& c) -> Result<ojson> {
    auto taskId = c.arg<Str>("taskId");
    return generate_learning(model_for(c), db(c), c.registry().find<platform::EventBus>(), taskId);
  });
  d.async("evaluate_quiz", [](Call& c) -> Result<ojson> {
    auto question = c.arg<Str>("question");
    auto ideal = c.arg<Str>("idealAnswer");
    auto answer = c.arg<Str>("userAnswer");
    VR_TRY(out, evaluate_quiz(model_for(c), question, ideal, answer));
    return to_ordered(out);
  });
  d.async("get_task_review", [](Call& c) -> Result<ojson> {
    auto taskId = c.arg<Str>("taskId");
    VR_TRY(g, db(c).lock(store::kDbLockFailed));
    VR_TRY(row, store::read_task_review(g.conn(), taskId));
    if (!row) return ojson(nullptr);
    return ojson(*row);
  });
  d.async("get_learning_trail", [](Call& c) -> Result<ojson> {
    auto taskId = c.arg<Str>("taskId");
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
