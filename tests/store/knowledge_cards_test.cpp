/*
 * Checks the spaced-repetition arithmetic on its own and then the card commands that store its
 * results. The SpacedRepetition tests feed grades into next_schedule without a database, using
 * run() to carry each result into the next review. The Cards tests go through the dispatcher or
 * the store functions against the fixture's database, and change rows with SQL where a state would
 * take many reviews to reach. Both halves share the saturation rule: an interval too large for 64
 * bits stops at kMax.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store/knowledge_cards.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Returns the schedule after each grade, not just the last one. The default start is a new card;
// the fields are ease, interval and repetitions, in that order.
std::vector<CardSchedule> run(std::initializer_list<std::int64_t> grades, CardSchedule s = {2.5, 0, 0}) {
  std::vector<CardSchedule> out;
  // The assignment inside push_back stores the new schedule in s as well, so the next grade builds
  // on it.
  for (auto q : grades) out.push_back(s = next_schedule(s, q));
  return out;
}

TEST(SpacedRepetition, GradeSequences) {
  auto perfect = run({5, 5, 5});
  EXPECT_DOUBLE_EQ(perfect[0].ease_factor, 2.6);
  EXPECT_EQ(perfect[0].interval, 1);
  EXPECT_EQ(perfect[1].interval, 6);
  EXPECT_EQ(perfect[2].interval, 16);  // round(6 x 2.7): the ease from before the review
  EXPECT_NEAR(perfect[2].ease_factor, 2.8, 1e-9);
  EXPECT_EQ(perfect[2].repetitions, 3);

  std::vector<std::int64_t> intervals;
  // Grade 4 leaves the ease at 2.5, so the intervals grow as 6 x 2.5 = 15 and 15 x 2.5 = 37.5,
  // rounded to 38.
  for (auto s : run({4, 4, 4, 4})) {
    intervals.push_back(s.interval);
    EXPECT_DOUBLE_EQ(s.ease_factor, 2.5);
  }
  EXPECT_EQ(intervals, (std::vector<std::int64_t>{1, 6, 15, 38}));

  intervals.clear();
  // Each grade 3 lowers the ease by 0.14: 2.36, 2.22, 2.08, 1.94. From the third review on, the
  // interval is multiplied by the ease left by the review before: 6 x 2.22 = 13.32 gives 13, 13 x
  // 2.08 = 27.04 gives 27, and 27 x 1.94 = 52.38 gives 52.
  auto threes = run({3, 3, 3, 3, 3});
  for (auto s : threes) intervals.push_back(s.interval);
  EXPECT_EQ(intervals, (std::vector<std::int64_t>{1, 6, 13, 27, 52}));
  EXPECT_NEAR(threes[0].ease_factor, 2.36, 1e-9);
  EXPECT_NEAR(threes[2].ease_factor, 2.08, 1e-9);
}

TEST(SpacedRepetition, FailuresFloorAndRounding) {
  // Grades below 3, negative ones included, have the same effect: progress restarts and the ease
  // drops by 0.2.
  for (std::int64_t q : {0, 1, 2, -7}) {
    auto s = next_schedule({2.5, 20, 3}, q);
    EXPECT_EQ(s.repetitions, 0);
    EXPECT_EQ(s.interval, 1);
    EXPECT_DOUBLE_EQ(s.ease_factor, 2.3);
  }
  // After a failure the card climbs the 1, 6 ladder again, although its interval had been 20.
  auto after = run({0, 5, 5}, {2.5, 20, 3});
  EXPECT_EQ(after[1].interval, 1);
  EXPECT_EQ(after[2].interval, 6);
  EXPECT_DOUBLE_EQ(next_schedule({1.3, 5, 0}, 0).ease_factor, 1.3);
  // 1.4 - 0.2 would be 1.2, so the floor of 1.3 applies.
  EXPECT_DOUBLE_EQ(next_schedule({1.4, 5, 0}, 0).ease_factor, 1.3);
  EXPECT_DOUBLE_EQ(next_schedule({2.5, 5, 9}, 1000).ease_factor, 1.3);
  EXPECT_EQ(next_schedule({2.5, 5, 2}, 4).interval, 13);  // 12.5 rounds away from zero
  EXPECT_EQ(next_schedule({1.3, 0, 2}, 4).interval, 1);   // a product below 1 becomes 1
}

TEST(SpacedRepetition, IntervalArithmeticSaturates) {
  EXPECT_EQ(saturating_round(NAN), 0);
  // This double is 2^63, one above kMax. A plain cast of it to int64 would be undefined behaviour,
  // so the limit has to be checked before converting.
  EXPECT_EQ(saturating_round(9223372036854775808.0), kMax);
  EXPECT_EQ(saturating_round(1e300), kMax);
  EXPECT_EQ(saturating_round(INFINITY), kMax);
  EXPECT_EQ(saturating_round(-INFINITY), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_round(-2.5), -3);
  EXPECT_EQ(next_schedule({2.5, kMax, 5}, 5).interval, kMax);
  // Adding one to kMax would overflow a signed integer, so the repetition count stays where it is.
  EXPECT_EQ(next_schedule({2.5, 10, kMax}, 5).repetitions, kMax);
  auto nan_ease = next_schedule({NAN, 10, 5}, 5);
  EXPECT_EQ(nan_ease.interval, 1);  // NaN product gives 0, raised to 1
  EXPECT_DOUBLE_EQ(nan_ease.ease_factor, 1.3);
}

class Cards : public varnel::testing::LibraryTest {};

TEST_F(Cards, AddSkipsUnusableElementsAndListsByTask) {
  // Of the five elements only F2 and F3 are stored: F1 has an empty back, and "plain" and 3 are
  // not objects. The numeric concept 7 does not disqualify F2; it is stored as an empty string.
  ASSERT_TRUE(dispatcher.call(
      "add_knowledge_cards",
      {{"taskId", "t1"},
       {"cardsJson",
        R"([{"front":"F1","back":""},{"front":"F2","back":"B2","concept":7},"plain",3,{"front":"F3","back":"B3","concept":"C"}])"}}));
  ASSERT_TRUE(dispatcher.call("add_knowledge_cards", {{"taskId", ""}, {"cardsJson", R"([{"front":"x","back":"y"}])"}}));
  auto t1 = dispatcher.call("get_knowledge_cards", {{"taskId", "t1"}});
  ASSERT_TRUE(t1) << t1.error();
  ASSERT_EQ(t1->size(), 2u);
  EXPECT_EQ((*t1)[0]["front"], "F3");  // newest first
  EXPECT_EQ((*t1)[1]["concept"], "");
  EXPECT_EQ((*t1)[1]["ease_factor"], 2.5);
  EXPECT_EQ((*t1)[1]["interval"], 0);
  EXPECT_TRUE((*t1)[1]["last_review"].is_null());
  // An empty taskId is a filter of its own and matches the one card stored under "", whereas null
  // turns filtering off and returns all three.
  EXPECT_EQ(dispatcher.call("get_knowledge_cards", {{"taskId", ""}})->size(), 1u);
  EXPECT_EQ(dispatcher.call("get_knowledge_cards", {{"taskId", nullptr}})->size(), 3u);

  // Valid JSON that is not an array is refused just like text that does not parse, and neither
  // adds a row.
  for (const char* bad : {"{\"front\":1}", "not json"}) {
    auto r = dispatcher.call("add_knowledge_cards", {{"taskId", "t"}, {"cardsJson", bad}});
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_cards"), 3);
}

TEST_F(Cards, ReviewDueAndStats) {
  ASSERT_TRUE(add_knowledge_cards(*db, "t", R"([{"front":"a","back":"b"},{"front":"c","back":"d"}])"));
  EXPECT_EQ(dispatcher.call("get_card_stats")->dump(), R"({"due":2,"mastered":0,"total":2})");
  std::int64_t id = count("SELECT MIN(id) FROM knowledge_cards");
  ASSERT_TRUE(dispatcher.call("review_card", {{"cardId", id}, {"quality", 5}}));
  // The date is compared inside SQL so that both sides come from SQLite's UTC clock, not from the
  // local time zone.
  EXPECT_EQ(count("SELECT next_review = date('now', '+1 days') AND last_review IS NOT NULL FROM knowledge_cards "
                  "WHERE id = " +
                  std::to_string(id)),
            1);
  EXPECT_EQ(dispatcher.call("get_due_cards")->size(), 1u);

  // A card whose interval product overflows the 64-bit range is stored saturated.
  exec("UPDATE knowledge_cards SET interval = 9223372036854775807, repetitions = 4 WHERE id = " + std::to_string(id));
  ASSERT_TRUE(review_card(*db, id, 5));
  EXPECT_EQ(count("SELECT interval FROM knowledge_cards WHERE id = " + std::to_string(id)), kMax);
  exec("UPDATE knowledge_cards SET interval = 30 WHERE id = " + std::to_string(id));
  EXPECT_EQ(dispatcher.call("get_card_stats")->at("mastered"), 1);

  auto missing = dispatcher.call("review_card", {{"cardId", 999}, {"quality", 5}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
  // Moves the other card to tomorrow, so nothing is due any more, and clears its concept for the
  // listing check below.
  exec("UPDATE knowledge_cards SET next_review = date('now', '+1 days'), concept = NULL WHERE id != " +
       std::to_string(id));
  EXPECT_EQ(dispatcher.call("get_due_cards")->size(), 0u);
  EXPECT_EQ(dispatcher.call("get_knowledge_cards", json::object())->size(), 1u);  // the NULL concept row is left out
}

TEST_F(Cards, PoisonedLockText) {
  db->poison_for_test();
  auto r = dispatcher.call("review_card", {{"cardId", 1}, {"quality", 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB Lock failed");
}

}  // namespace
