/*
 * Checks the store's named read functions against rows written with raw SQL, comparing both the
 * values and the exact error texts. The fixture tests hand a statement prepared under the state's
 * lock to a query function, or pass the locked connection to a reader that runs its own SQL. The
 * rows hold NULLs, blobs and odd numbers on purpose, to fix which of them turn into a default,
 * which drop the row and which fail the read. The last two tests need no shared state: one parses
 * search headers, the other reads assets from its own in-memory table.
 */
#include <gtest/gtest.h>

#include "assets/asset_record.hpp"
#include "store/learning_trail.hpp"
#include "store/named_reads.hpp"
#include "store_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class NamedReads : public varnel::testing::StoreTest {
 public:
  // Prepares the SQL and runs the callback while the lock is held. The guard is declared before
  // the statement, so the statement is destroyed first and the lock is still held at that point.
  // The callback's result is returned by value and outlives both.
  template <class F>
  auto with(std::string_view sql, F f) {
    auto g = db->lock();
    auto stmt = g->conn().prepare(sql);
    EXPECT_TRUE(stmt) << stmt.error();
    return f(*stmt);
  }
};

TEST_F(NamedReads, AgentsKeysAndDefaults) {
  // The name differs in case from the lookup's 'MIXEDCASE' and matches because the SQL lowers both
  // sides. The text 'lots' is no number, and the read gives 50 for it instead of an error.
  exec("INSERT INTO agents (name, role_description, max_turns) VALUES ('MixedCase', 'r', 'lots')");
  auto agent = with(
      "SELECT id, name, role_description, preferred_key_id, tools_allow, tools_deny, workspace_dir, "
      "max_turns, soul FROM agents WHERE LOWER(name) = LOWER(?1)",
      [](Statement& s) { return query_agent_by_name(s, "MIXEDCASE"); });
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->max_turns, 50);

  constexpr const char* kCompaction =
      "SELECT id, key_value, COALESCE(model,''), COALESCE(base_url,''), COALESCE(label,'') FROM api_keys "
      "WHERE capability = 'compaction' ORDER BY tokens_used ASC LIMIT 1";
  // With no compaction key stored the read is an error, not an empty key.
  EXPECT_EQ(with(kCompaction, [](Statement& s) { return query_compaction_key(s); }).error(), "Query returned no rows");
  exec(
      "INSERT INTO api_keys (provider, key_value, label, model, tokens_used, capability) VALUES "
      "('p', 'big', 'l', 'm', 900, 'compaction'), ('p', 'small', 'l', NULL, 10, 'compaction')");
  // Ascending tokens_used puts the row with 10 before the one with 900, so LIMIT 1 gives 'small'.
  // Its NULL model becomes "" through the SQL's COALESCE.
  auto key = with(kCompaction, [](Statement& s) { return query_compaction_key(s); });
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::get<1>(*key), "small");
  EXPECT_EQ(std::get<2>(*key), "");
  // Parameter forms keep the helpers' count check.
  EXPECT_EQ(with("SELECT ?1, ?2", [](Statement& s) { return query_api_key_label_model_url(s, 1); }).error(),
            "Wrong number of parameters passed to query. Got 1, needed 2");
}

TEST_F(NamedReads, RowRulesAndErrors) {
  // The insert leaves options_json out. Counting the selected columns from 0 it is number 6, and
  // its NULL fails the whole row instead of reading as an empty text.
  exec("INSERT INTO decision_points (id, task_id, phase, question) VALUES ('d', 't', 'p', 'q')");
  auto dp = with(
      "SELECT id, task_id, parent_id, phase, question, context, options_json, recommendation, chosen_option, "
      "chosen_by, rationale, status, created_at FROM decision_points WHERE id = ?1",
      [](Statement& s) { return query_decision_point_row(s, {std::string("d")}); });
  EXPECT_EQ(dp.error(), "Invalid column type Null at index: 6, name: options_json");

  // The rows get ids 1, 2 and 3. Row 1 has no original content and can still be undone, with "" in
  // its place; row 2 is already reverted, so the WHERE clause hides it; row 3 has no file path,
  // which is an error at column 0.
  exec(
      "INSERT INTO operation_log (task_id, tool_name, file_path, original_content, reverted) VALUES "
      "('t', 'write_file', 'a.txt', NULL, 0), ('t', 'write_file', 'b.txt', 'x', 1), ('t', 'w', NULL, 'x', 0)");
  constexpr const char* kUndo =
      "SELECT file_path, original_content, tool_name, COALESCE(action, ''), COALESCE(after_hash, ''), "
      "COALESCE(existed_before, 1), COALESCE(group_id, '') FROM operation_log WHERE id = ?1 AND reverted = 0";
  auto op = with(kUndo, [](Statement& s) { return query_operation_for_undo(s, 1); });
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(std::get<1>(*op), "");
  EXPECT_EQ(std::get<5>(*op), 1);
  EXPECT_EQ(with(kUndo, [](Statement& s) { return query_operation_for_undo(s, 2); }).error(), "Query returned no rows");
  EXPECT_TRUE(with(kUndo, [](Statement& s) { return query_operation_for_undo(s, 3); })
                  .error()
                  .starts_with("Invalid column type Null at index: 0"));

  // is_complete is stored as 2 and must still read as true, so the flag is not compared with
  // exactly 1.
  exec(
      "INSERT INTO task_review (task_id, steps_json, quiz_json, concepts_json, current_tab, review_step, quiz_step, "
      "quiz_answers_json, is_complete) VALUES ('t', '[]', '[]', '[]', 'steps', 0, 0, '{}', 2)");
  auto review = with(
      "SELECT id, task_id, steps_json, quiz_json, concepts_json, current_tab, review_step, quiz_step, "
      "quiz_answers_json, is_complete, created_at, updated_at FROM task_review WHERE task_id = ?1",
      [](Statement& s) { return query_task_review_row(s, {std::string("t")}); });
  ASSERT_TRUE(review) << review.error();
  EXPECT_TRUE(review->is_complete);
}

TEST_F(NamedReads, MessagesCheckpointsAndTrail) {
  // Ids follow the insert order: 1 is u1, 2 the assistant's, 3 the blob, 4 u2 and 5 u3. The search
  // after id 1 therefore lands on 3 and fails there; it does not move on to u2. The listing below
  // treats the same row differently and leaves it out.
  exec(
      "INSERT INTO conversations (id, title) VALUES ('c', 't');"
      "INSERT INTO messages (conversation_id, role, content) VALUES ('c', 'user', 'u1'), ('c', 'assistant', 'a'),"
      "('c', 'user', X'00'), ('c', 'user', 'u2'), ('c', 'user', 'u3')");
  auto next = with(
      "SELECT id, content FROM messages WHERE conversation_id = ?1 AND role = 'user' AND id > ?2 ORDER BY id ASC LIMIT "
      "1",
      [](Statement& s) {
        return query_next_user_message_after(s, {std::string("c"), std::int64_t{1}});
      });
  EXPECT_EQ(next.error().substr(0, 20), "Invalid column type ");  // the oldest newer one is the BLOB row
  {
    // The guard lives in its own block, so the lock is free again before the next exec.
    auto g = db->lock();
    auto pairs = read_message_role_content(g->conn(), "c");
    ASSERT_TRUE(pairs);
    EXPECT_EQ(pairs->size(), 4u);  // the BLOB message is skipped
    EXPECT_EQ(pairs->back().second, "u3");
    EXPECT_EQ(get_checkpoint_snapshot_hash(g->conn(), 9).error(), "Query returned no rows");
  }
  exec(
      "INSERT INTO conversation_checkpoints (user_message_id, task_id, conversation_id, snapshot_hash) VALUES (9, 't', "
      "'c', NULL)");
  exec(
      "INSERT INTO learning_journal (task_id, category, title, is_saved, card_type, summary) VALUES "
      "('t', 'web', 'first', 2, NULL, NULL), ('t', 'web', 'second', NULL, 'x', 's'), ('t', 'web', 'third', 0, 'y', "
      "'s')");
  auto g = db->lock();
  // The row now exists with a NULL hash and reads as "". Before the insert the same call was an
  // error, so a caller can tell a missing checkpoint from one without a hash.
  EXPECT_EQ(*get_checkpoint_snapshot_hash(g->conn(), 9), "");
  auto trail = read_learning_trail(g->conn(), "t");
  ASSERT_TRUE(trail);
  // 'third' has is_saved 0 and stays in the list, so leaving a row out depends on NULL and not on
  // the flag being false.
  ASSERT_EQ(trail->size(), 2u);           // NULL is_saved is left out
  EXPECT_EQ((*trail)[0].title, "third");  // newest first by id
  // This is 'first': its NULL card_type reads as "extended_reading", its NULL summary does not
  // drop the row, and its is_saved of 2 counts as true.
  EXPECT_EQ((*trail)[1].card_type, "extended_reading");
  EXPECT_TRUE((*trail)[1].is_saved);
}

TEST_F(NamedReads, GrantScopeMatchesLiterally) {
  exec(
      "INSERT INTO tm_data_grants (grant_id, device_id, scope, status, access_token, tm_host, created_at) VALUES "
      "('g1', 'dev', 'orders_private', 'approved', 'broad-token', 'h1', '2024-01-02'),"
      "('g2', 'dev', 'orders', 'approved', 'narrow-token', 'h2', '2024-01-01')");
  auto read = [&](std::string scope) {
    return with(kApprovedGrantByScope, [&](Statement& s) { return query_approved_grant_by_scope(s, scope); });
  };
  // Both scopes contain "orders", and the answer is the grant for 'orders_private', although the
  // other one matches the text exactly.
  EXPECT_EQ(std::get<0>(*read("orders")), "broad-token");  // contains the text
  // Under LIKE rules "%" would match both grants and "o_ders" would match 'orders'. Here they are
  // plain characters that neither scope contains, while the underscore in "rs_pri" is found as
  // itself inside 'orders_private'.
  EXPECT_EQ(read("%").error(), "Query returned no rows");
  EXPECT_EQ(read("o_ders").error(), "Query returned no rows");
  EXPECT_EQ(std::get<0>(*read("rs_pri")), "broad-token");
}

TEST(NamedReadSearches, ResultsForHeader) {
  // The result is the offset where "results for '" begins: "Top 5 " takes up positions 0 to 5.
  EXPECT_EQ(results_for_header("Top 5 results for 'sqlite backups' ..."), 6u);
  // The query ends at its own closing quote, so the second quoted word is not taken in. A header
  // whose quote is never closed gives no query at all, not the rest of the line.
  EXPECT_EQ(search_query_of("Top 5 results for 'sqlite backups' and 'more'"), "sqlite backups");
  EXPECT_EQ(search_query_of("results for 'unterminated"), std::nullopt);
  EXPECT_EQ(search_query_of("no header here"), std::nullopt);
  EXPECT_EQ(find_closing_quote("ab'c"), 2u);
}

TEST(AssetRecord, FromRow) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn);
  // The table is declared without NOT NULL, so that row 'b' can hold the NULL size that the read
  // must refuse.
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TABLE assets (id TEXT, origin TEXT, path TEXT, name TEXT, ext TEXT, kind TEXT, size INTEGER, mtime "
      "INTEGER, "
      "task_id TEXT, task_goal TEXT, tool_name TEXT, created_at TEXT, mossel_post_id TEXT, mossel_author TEXT, "
      "mossel_price REAL, mossel_currency TEXT, shared_post_id TEXT, deleted_at TEXT);"
      "INSERT INTO assets VALUES ('a', 'o', '/p', 'n', 'png', 'image', 10, 20, NULL, NULL, NULL, 'now', NULL, NULL, 3, "
      "NULL, NULL, NULL);"
      "INSERT INTO assets VALUES ('b', 'o', '/q', 'n', 'png', 'image', NULL, 20, NULL, NULL, NULL, 'now', NULL, NULL, "
      "NULL, NULL, NULL, NULL);"));
  auto stmt = conn->prepare("SELECT " + std::string(assets::kAssetColumns) +
                            " FROM assets WHERE deleted_at IS NULL AND path = ?1");
  // One prepared statement serves three lookups, so it has to be usable again after a good read
  // and after a failed one.
  auto a = assets::query_asset_row(*stmt, {std::string("/p")});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->mossel_price, 3.0);  // INTEGER converted
  // Comparing the dumped text fixes the order of the members too, along with null for absent
  // values and 3.0, not 3, for the price.
  EXPECT_EQ(
      ojson(*a).dump(),
      R"({"id":"a","origin":"o","path":"/p","name":"n","ext":"png","kind":"image","size":10,"mtime":20,"task_id":null,)"
      R"("task_goal":null,"tool_name":null,"created_at":"now","mossel_post_id":null,"mossel_author":null,"mossel_price":3.0,)"
      R"("mossel_currency":null,"shared_post_id":null})");
  EXPECT_EQ(assets::query_asset_row(*stmt, {std::string("/q")}).error(),
            "Invalid column type Null at index: 6, name: size");
  EXPECT_EQ(assets::query_asset_row(*stmt, {std::string("/none")}).error(), "Query returned no rows");
}

}  // namespace
