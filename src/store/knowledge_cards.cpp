#include "store/knowledge_cards.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "store/db_state.hpp"
#include "store/json_batch.hpp"
#include "store/record_json.hpp"

namespace varnel::store {

namespace {

constexpr std::string_view kCardColumns =
    "SELECT id, task_id, front, back, concept, ease_factor, interval, repetitions, next_review, last_review, "
    "created_at FROM knowledge_cards";

Result<KnowledgeCard> card_from_row(const Row& r) {
  KnowledgeCard c;
  VR_TRY(id, r.i64(0));
  c.id = id;
  VR_TRY(task, r.opt_text(1));
  c.task_id = std::move(task);
  VR_TRY(front, r.text(2));
  c.front = std::move(front);
  VR_TRY(back, r.text(3));
  c.back = std::move(back);
  VR_TRY(concept_text, r.text(4));
  c.concept_ = std::move(concept_text);
  VR_TRY(ease, r.f64(5));
  c.ease_factor = ease;
  VR_TRY(interval, r.i64(6));
  c.interval = interval;
  VR_TRY(reps, r.i64(7));
  c.repetitions = reps;
  VR_TRY(next, r.opt_text(8));
  c.next_review = std::move(next);
  VR_TRY(last, r.opt_text(9));
  c.last_review = std::move(last);
  VR_TRY(created, r.text(10));
  c.created_at = std::move(created);
  return c;
}

std::int64_t count_or_zero(Connection& c, std::string_view sql) {
  auto n = c.query_one(sql, {}, [](const Row& r) { return r.i64(0); });
  return n ? *n : 0;
}

}  // namespace

void to_json(ojson& j, const KnowledgeCard& c) {
  j = ojson::object();
  j["id"] = c.id;
  j["task_id"] = or_null(c.task_id);
  j["front"] = c.front;
  j["back"] = c.back;
  j["concept"] = c.concept_;
  j["ease_factor"] = std::isfinite(c.ease_factor) ? ojson(c.ease_factor) : ojson(nullptr);
  j["interval"] = c.interval;
  j["repetitions"] = c.repetitions;
  j["next_review"] = or_null(c.next_review);
  j["last_review"] = or_null(c.last_review);
  j["created_at"] = c.created_at;
}

std::int64_t saturating_round(double v) {
  if (std::isnan(v)) return 0;
  double r = std::round(v);  // halves away from zero
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

CardSchedule next_schedule(CardSchedule old, std::int64_t q) {
  CardSchedule n{};
  if (q >= 3) {
    n.repetitions = old.repetitions == std::numeric_limits<std::int64_t>::max() ? old.repetitions : old.repetitions + 1;
    if (n.repetitions == 1) {
      n.interval = 1;
    } else if (n.repetitions == 2) {
      n.interval = 6;
    } else {
      n.interval = saturating_round(static_cast<double>(old.interval) * old.ease_factor);
      if (n.interval < 1) n.interval = 1;
    }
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
  n.ease_factor = n.ease_factor > 1.3 ? n.ease_factor : 1.3;
  return n;
}

Status add_knowledge_cards(const DbState& db, const std::string& task_id, const std::string& cards_json) {
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_TRY(cards, parse_json_array(cards_json));
  for (const auto& e : cards) {
    std::string front = string_member(e, "front"), back = string_member(e, "back");
    if (front.empty() || back.empty()) continue;
    (void)g->execute("INSERT INTO knowledge_cards (task_id, front, back, concept) VALUES (?1, ?2, ?3, ?4)",
                     {task_id, front, back, string_member(e, "concept")});
  }
  return {};
}

Result<std::vector<KnowledgeCard>> get_knowledge_cards(const DbState& db, const std::optional<std::string>& task_id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  if (task_id)
    return g->query_list(std::string(kCardColumns) + " WHERE task_id = ?1 ORDER BY id DESC", {*task_id}, card_from_row);
  return g->query_list(std::string(kCardColumns) + " ORDER BY id DESC", {}, card_from_row);
}

Result<std::vector<KnowledgeCard>> get_due_cards(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailed));
  return g->query_list(std::string(kCardColumns) + " WHERE next_review <= date('now') ORDER BY next_review ASC", {},
                       card_from_row);
}

Status review_card(const DbState& db, std::int64_t card_id, std::int64_t quality) {
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_TRY(old, g->query_one("SELECT ease_factor, interval, repetitions FROM knowledge_cards WHERE id = ?1", {card_id},
                           [](const Row& r) -> Result<CardSchedule> {
                             VR_TRY(ease, r.f64(0));
                             VR_TRY(interval, r.i64(1));
                             VR_TRY(reps, r.i64(2));
                             return CardSchedule{ease, interval, reps};
                           }));
  CardSchedule n = next_schedule(old, quality);
  VR_CHECK(
      g->execute("UPDATE knowledge_cards SET ease_factor = ?1, interval = ?2, repetitions = ?3, "
                 "next_review = date('now', ?4), last_review = datetime('now') WHERE id = ?5",
                 {n.ease_factor, n.interval, n.repetitions, fmt::format("+{} days", n.interval), card_id}));
  return {};
}

Result<json> get_card_stats(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailed));
  json out = json::object();
  out["total"] = count_or_zero(g.conn(), "SELECT COUNT(*) FROM knowledge_cards");
  out["due"] = count_or_zero(g.conn(), "SELECT COUNT(*) FROM knowledge_cards WHERE next_review <= date('now')");
  out["mastered"] = count_or_zero(g.conn(), "SELECT COUNT(*) FROM knowledge_cards WHERE interval >= 21");
  return out;
}

}  // namespace varnel::store
