/*
 * Stores question cards and decides when each is shown again. A review reads the card's schedule,
 * passes it with the grade through a pure calculation, and writes back the new values with a due
 * date counted from today. Due lists and statistics then compare that stored date with the current
 * one, so they need no separate upkeep.
 */
#include "store/knowledge_cards.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "store/db_state.hpp"
#include "store/json_batch.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

namespace {

const std::string& card_select() {
  static const std::string sql = "SELECT " + column_list<KnowledgeCard>() + " FROM knowledge_cards";
  return sql;
}

std::int64_t count_or_zero(Connection& c, std::string_view sql) {
  auto n = c.query_one(sql, {}, row_as<std::int64_t>);
  return n ? *n : 0;
}

}  // namespace

std::int64_t saturating_round(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // Strictly less, because -2^63 itself fits. Both bounds are tested before the cast, which is
  // undefined for values out of range.
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Grades from 3 up count as a success; lower ones restart the repetitions. For repetitions 2,
// interval 6, ease 2.5 and grade 4, the result is repetitions 3, interval 6 * 2.5 = 15, and an
// unchanged ease of 2.5.
CardSchedule next_schedule(CardSchedule old, std::int64_t q) {
  CardSchedule n{};
  if (q >= 3) {
    // The counter stops at the maximum, as signed overflow would be undefined.
    n.repetitions = old.repetitions == std::numeric_limits<std::int64_t>::max() ? old.repetitions : old.repetitions + 1;
    if (n.repetitions == 1) {
      n.interval = 1;
    } else if (n.repetitions == 2) {
      n.interval = 6;
    } else {
      // Uses the ease from before this review; the new ease first counts at the next one.
      n.interval = saturating_round(static_cast<double>(old.interval) * old.ease_factor);
      if (n.interval < 1) n.interval = 1;
    }
    // The ease changes by 0.1 - d * (0.08 + 0.02 * d), with d = 5 - q: grade 5 adds 0.1, grade 4
    // adds nothing, grade 3 takes away 0.14.
    double d = 5.0 - static_cast<double>(q);
    double t = 0.02 * d + 0.08;
    t = t * d;
    double e = 0.1 - t;
    n.ease_factor = e + old.ease_factor;
  } else {
    n.repetitions = 0;
    n.interval = 1;
    n.ease_factor = old.ease_factor + (-0.2);
  }
  // Ease never drops below 1.3. A NaN fails the comparison and also becomes 1.3.
  n.ease_factor = n.ease_factor > 1.3 ? n.ease_factor : 1.3;
  return n;
}

Status add_knowledge_cards(const DbState& db, const std::string& task_id, const std::string& cards_json) {
  // The review schedule starts at the table's defaults.
  const std::initializer_list<std::string_view> written = {"task_id", "front", "back", "concept"};
  static const std::string sql = insert_sql<KnowledgeCard>("knowledge_cards", written);
  VR_TRY(g, db.lock(kDbLockFailed));
  // Text that is not an array fails the call before any card is written.
  VR_TRY(cards, parse_json_array(cards_json));
  for (const auto& e : cards) {
    KnowledgeCard card;
    card.task_id = task_id, card.front = string_member(e, "front"), card.back = string_member(e, "back");
    // A card needs both sides; a missing concept is merely stored as "". Skipped cards and failed
    // inserts do not stop the rest of the batch.
    if (card.front.empty() || card.back.empty()) continue;
    card.concept_ = string_member(e, "concept");
    (void)g->execute(sql, row_values(card, written));
  }
  return {};
}

Result<std::vector<KnowledgeCard>> get_knowledge_cards(const DbState& db, const std::optional<std::string>& task_id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  if (task_id)
    return g->query_list(card_select() + " WHERE task_id = ?1 ORDER BY id DESC", {*task_id}, row_as<KnowledgeCard>);
  return g->query_list(card_select() + " ORDER BY id DESC", {}, row_as<KnowledgeCard>);
}

Result<std::vector<KnowledgeCard>> get_due_cards(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // Cards with a NULL next_review are left out, as the comparison is then not true.
  return g->query_list(card_select() + " WHERE next_review <= date('now') ORDER BY next_review ASC", {},
                       row_as<KnowledgeCard>);
}

Status review_card(const DbState& db, std::int64_t card_id, std::int64_t quality) {
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_TRY(old, g->query_one("SELECT ease_factor, interval, repetitions FROM knowledge_cards WHERE id = ?1", {card_id},
                           row_as<CardSchedule>));
  CardSchedule n = next_schedule(old, quality);
  // The interval becomes a SQLite date modifier, such as "+15 days". SQLite's 'now' is in UTC, so
  // days change at UTC midnight.
  VR_CHECK(
      g->execute("UPDATE knowledge_cards SET ease_factor = ?1, interval = ?2, repetitions = ?3, "
                 "next_review = date('now', ?4), last_review = datetime('now') WHERE id = ?5",
                 {n.ease_factor, n.interval, n.repetitions, fmt::format("+{} days", n.interval), card_id}));
  return {};
}

Result<CardStats> get_card_stats(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailed));
  CardStats out;
  out.total = count_or_zero(g.conn(), "SELECT COUNT(*) FROM knowledge_cards");
  out.due = count_or_zero(g.conn(), "SELECT COUNT(*) FROM knowledge_cards WHERE next_review <= date('now')");
  out.mastered = count_or_zero(g.conn(), "SELECT COUNT(*) FROM knowledge_cards WHERE interval >= 21");
  return out;
}

}  // namespace varnel::store
