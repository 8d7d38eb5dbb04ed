#include "learning/commands.hpp"

#include "ipc/dispatcher.hpp"
#include "store/concept_map.hpp"
#include "store/db_state.hpp"
#include "store/journal_export.hpp"
#include "store/knowledge_cards.hpp"
#include "store/learning_journal.hpp"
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

}  // namespace

void register_commands(ipc::Dispatcher& d) {
  register_cards_and_concepts(d);
  register_journal_and_review(d);
}

}  // namespace varnel::learning
