/*
 * Checks how a task's review row is created, replaced and updated. Writes go through the
 * dispatcher commands, while the checks read the row straight from the database, so a reply that
 * merely looks right is not enough. Saving brings new material and a new row but carries progress
 * over; the progress command changes just the fields it is given.
 */
#include <gtest/gtest.h>

#include "store/task_review.hpp"
#include "library_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class Review : public varnel::testing::LibraryTest {
 public:
  TaskReview read(const std::string& task) {
    auto g = db->lock();
    // The column list and the row mapper come from the same type, so column positions and fields
    // agree.
    auto r = g->conn().query_one("SELECT " + column_list<TaskReview>() + " FROM task_review WHERE task_id = ?1", {task},
                                 row_as<TaskReview>);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : TaskReview{};
  }
  void save(const std::string& steps) {
    auto r = dispatcher.call("save_task_review",
                             {{"taskId", "t"}, {"stepsJson", steps}, {"quizJson", "[1]"}, {"conceptsJson", "[2]"}});
    ASSERT_TRUE(r) << r.error();
  }
};

TEST_F(Review, FirstSaveTakesDefaults) {
  save("[\"s\"]");
  ojson j = read("t");
  // The id and the two timestamps are taken out because they are not fixed values; the rest is
  // compared as text, which also fixes the key order.
  j.erase("id");
  j.erase("created_at");
  j.erase("updated_at");
  EXPECT_EQ(j.dump(),
            R"({"task_id":"t","steps_json":"[\"s\"]","quiz_json":"[1]","concepts_json":"[2]","current_tab":"review",)"
            R"("review_step":0,"quiz_step":0,"quiz_answers_json":"[]","is_complete":false})");
}

TEST_F(Review, SaveReplacesMaterialAndKeepsProgress) {
  save("[]");
  // Timestamps hold whole seconds, so an old date is planted to make a rewrite within the same
  // second visible.
  exec("UPDATE task_review SET created_at = '2000-01-01 00:00:00'");
  std::int64_t first = read("t").id;
  ASSERT_TRUE(dispatcher.call("update_review_progress", {{"taskId", "t"},
                                                         {"currentTab", "quiz"},
                                                         {"reviewStep", 4},
                                                         {"quizStep", 3},
                                                         {"quizAnswersJson", "[\"a\"]"},
                                                         {"isComplete", true}}));
  save("[\"new\"]");
  TaskReview r = read("t");
  EXPECT_EQ(r.steps_json, "[\"new\"]");
  EXPECT_EQ(r.current_tab, "quiz");
  EXPECT_EQ(r.review_step, 4);
  EXPECT_EQ(r.quiz_step, 3);
  EXPECT_EQ(r.quiz_answers_json, "[\"a\"]");
  EXPECT_TRUE(r.is_complete);
  // A new id and creation time show that the second save replaces the row, so the progress checked
  // above was copied across.
  EXPECT_NE(r.id, first);
  EXPECT_NE(r.created_at, "2000-01-01 00:00:00");
}

TEST_F(Review, ProgressSetsOnlyGivenFields) {
  save("[]");
  exec("UPDATE task_review SET current_tab = 'concepts', is_complete = 1, updated_at = '2000-01-01 00:00:00'");
  // A null currentTab counts as not given, so the tab stays 'concepts'.
  ASSERT_TRUE(
      dispatcher.call("update_review_progress",
                      {{"taskId", "t"}, {"quizStep", 2}, {"quizAnswersJson", "[1,2]"}, {"currentTab", nullptr}}));
  TaskReview r = read("t");
  EXPECT_EQ(r.quiz_step, 2);
  EXPECT_EQ(r.quiz_answers_json, "[1,2]");
  EXPECT_EQ(r.current_tab, "concepts");
  EXPECT_TRUE(r.is_complete);
  EXPECT_NE(r.updated_at, "2000-01-01 00:00:00");
  // false is a value that was given, unlike null, and has to be written.
  ASSERT_TRUE(dispatcher.call("update_review_progress", {{"taskId", "t"}, {"isComplete", false}}));
  EXPECT_FALSE(read("t").is_complete);

  // Progress for a task without a review succeeds but adds no row.
  ASSERT_TRUE(dispatcher.call("update_review_progress", {{"taskId", "other"}, {"reviewStep", 1}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_review"), 1);
}

TEST_F(Review, RowMappingOfCompletion) {
  save("[]");
  // Any non-zero number reads as complete, not just 1.
  exec("UPDATE task_review SET is_complete = 2");
  EXPECT_TRUE(read("t").is_complete);
  exec("UPDATE task_review SET is_complete = NULL");
  auto g = db->lock();
  // read() would report the refused row as a test failure, so the query is made here and its error
  // checked. The index in that error counts from 0 with id first, which puts is_complete at 9.
  auto r = g->conn().query_one("SELECT " + column_list<TaskReview>() + " FROM task_review", {}, row_as<TaskReview>);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid column type Null at index: 9, name: is_complete");
}

TEST_F(Review, PoisonedLockText) {
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("update_review_progress", {{"taskId", "t"}}).error(), "DB Lock failed");
}

}  // namespace
