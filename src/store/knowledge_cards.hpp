// Knowledge cards (`knowledge_cards`) and their review by spaced repetition (SM-2).
// Store methods over DbState, each holding the lock for its whole run ("DB Lock failed").
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class DbState;

struct KnowledgeCard {
  std::int64_t id = 0;
  std::optional<std::string> task_id;
  std::string front;
  std::string back;
  std::string concept_;  // `concept` is a keyword
  double ease_factor = 2.5;
  std::int64_t interval = 0;
  std::int64_t repetitions = 0;
  std::optional<std::string> next_review;
  std::optional<std::string> last_review;
  std::string created_at;
};
VARNEL_RECORD(KnowledgeCard, field("id", &T::id), field("task_id", &T::task_id), field("front", &T::front),
              field("back", &T::back), field("concept", &T::concept_),
              field("ease_factor", &T::ease_factor).with<fields::FiniteOrNull>(), field("interval", &T::interval),
              field("repetitions", &T::repetitions), field("next_review", &T::next_review),
              field("last_review", &T::last_review), field("created_at", &T::created_at))

// One graded review of a card's schedule, without the database.
struct CardSchedule {
  double ease_factor;
  std::int64_t interval;
  std::int64_t repetitions;
};
VARNEL_RECORD(CardSchedule, field("ease_factor", &T::ease_factor), field("interval", &T::interval),
              field("repetitions", &T::repetitions))
CardSchedule next_schedule(CardSchedule old, std::int64_t quality);
// Rounds half away from zero and saturates at the 64-bit bounds; NaN gives 0.
std::int64_t saturating_round(double v);

Status add_knowledge_cards(const DbState& db, const std::string& task_id, const std::string& cards_json);
Result<std::vector<KnowledgeCard>> get_knowledge_cards(const DbState& db, const std::optional<std::string>& task_id);
Result<std::vector<KnowledgeCard>> get_due_cards(const DbState& db);
Status review_card(const DbState& db, std::int64_t card_id, std::int64_t quality);
// A count that fails reads 0.
struct CardStats {
  std::int64_t due = 0, mastered = 0, total = 0;
};
VARNEL_RECORD(CardStats, field("due", &T::due), field("mastered", &T::mastered), field("total", &T::total))
Result<CardStats> get_card_stats(const DbState& db);

}  // namespace varnel::store
