/*
 * Reads journal entries and role/content pairs into lists, either from a statement the caller
 * prepared or straight from a connection with the id bound.
 */
#include "store/learning_trail.hpp"

#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {
// The end of the rows and a failed step leave the loop by the same test, so neither is reported. A
// row that does not map is dropped and reading goes on: with the second of three unreadable, the
// first and third return.
template <class F>
auto collect(Statement& stmt, F map) {
  std::vector<typename std::invoke_result_t<F, const Row&>::value_type> out;
  auto cur = stmt.rows();
  for (;;) {
    auto r = cur.next();
    if (!r || !*r) break;
    if (auto v = map(**r)) out.push_back(std::move(*v));
  }
  return out;
}

constexpr auto kRoleContent = row_as<std::pair<std::string, std::string>>;
}  // namespace

std::vector<JournalEntry> learning_trail_rows(Statement& stmt) { return collect(stmt, row_as<JournalEntry>); }

std::vector<std::pair<std::string, std::string>> message_role_content_rows(Statement& stmt) {
  return collect(stmt, kRoleContent);
}

Result<std::vector<JournalEntry>> read_learning_trail(Connection& conn, const std::string& task_id) {
  return conn.query_list(kLearningTrailSql, {task_id}, row_as<JournalEntry>);
}

Result<std::vector<std::pair<std::string, std::string>>> read_message_role_content(Connection& conn,
                                                                                   const std::string& conversation_id) {
  return conn.query_list(kMessageRoleContentSql, {conversation_id}, kRoleContent);
}

}  // namespace varnel::store
