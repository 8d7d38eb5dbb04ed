/*
 * Reads catalogue data from the user database: custom tools, generation keys and models, and
 * skills with scripts. A caller gets a Connection from read_user_db or open_user_db and passes it
 * to the query functions. The list functions go through read_rows and return a plain vector, while
 * the single-row lookups and the count return a Result that keeps the error.
 */
#include "store/catalogue_rows.hpp"

#include "store/db_state.hpp"

#include "platform/paths.hpp"
#include "store/database.hpp"
#include "store/named_reads.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {

// Every row through `map` until the end or the first failing step; a row the mapper
// refuses is left out. A statement that cannot be prepared gives nothing.
template <class T, class F>
std::vector<T> read_rows(Connection& conn, std::string_view sql, F map) {
  // T appears only in the return type and cannot be deduced, so callers name it.
  auto rows = conn.query_list(sql, {}, [&](const Row& r) -> Result<T> { return map(r); });
  // A failed query becomes an empty vector, so callers cannot tell it from a table without
  // matching rows.
  return rows ? std::move(*rows) : std::vector<T>{};
}

}  // namespace

Result<Connection> open_user_db() { return Connection::open((platform::data_dir() / kDatabaseFile).string()); }

void read_user_db(const std::function<void(Connection&)>& body) {
  // Both the store and its pooled reader stay in scope while the body runs. Returning here keeps
  // the body from running a second time on the fallback connection below.
  if (auto db = DbState::open_on((platform::data_dir() / kDatabaseFile).string()))
    if (auto r = db->read_pooled()) return body(r->conn());
  if (auto conn = open_user_db()) body(*conn);
}

std::vector<CustomToolSummary> list_catalogue_custom_tools(Connection& conn) {
  return read_rows<CustomToolSummary>(conn, "SELECT name, description, COALESCE(params_schema, '') FROM custom_tools",
                                      row_as<CustomToolSummary>);
}

Result<std::tuple<std::string, std::string, std::string, std::string>> query_generation_key(
    Connection& conn, std::string_view capability) {
  // There is no ORDER BY, so with several keys of one capability SQLite decides which comes first.
  // A NULL capability never equals ?1.
  VR_TRY(stmt, conn.prepare("SELECT provider, key_value, COALESCE(model,''), COALESCE(base_url,'') FROM api_keys WHERE "
                            "capability = ?1 LIMIT 1"));
  return query_api_key_by_capability(stmt, capability);
}

std::vector<GenerationModelRow> list_generation_models(Connection& conn) {
  // A NULL capability fails the IN test, so such a key is not listed. The key value is not
  // selected either.
  return read_rows<GenerationModelRow>(
      conn,
      "SELECT id, label, provider, COALESCE(model,''), COALESCE(capability,'chat'), COALESCE(base_url,'') FROM "
      "api_keys WHERE capability IN ('image', 'video')",
      row_as<GenerationModelRow>);
}

std::vector<ScriptSkillSummary> list_script_skills(Connection& conn) {
  // Built once, on the first call; column_list takes the columns from the record, so the SELECT
  // follows its fields.
  static const std::string sql =
      "SELECT " + column_list<ScriptSkillSummary>() + " FROM skills WHERE COALESCE(has_scripts, 0) = 1";
  return read_rows<ScriptSkillSummary>(conn, sql, row_as<ScriptSkillSummary>);
}

Result<std::int64_t> count_script_skills(Connection& conn) {
  // Counts in SQL without mapping the rows, so the number can exceed the length of
  // list_script_skills when that skips an unreadable row.
  return conn.query_one("SELECT COUNT(*) FROM skills WHERE COALESCE(has_scripts, 0) = 1", {}, row_as<std::int64_t>);
}

Result<SkillScripts> query_skill_scripts_by_name(Connection& conn, const std::string& name) {
  // Unlike the listing, this does not filter on has_scripts: a skill without scripts is found and
  // reports 0.
  return conn.query_one("SELECT COALESCE(has_scripts, 0), COALESCE(scripts_dir, '') FROM skills WHERE name = ?1",
                        {name}, row_as<SkillScripts>);
}

Result<CustomToolRequest> query_custom_tool_by_name(Connection& conn, const std::string& name) {
  static const std::string sql = "SELECT " + column_list<CustomToolRequest>() + " FROM custom_tools WHERE name = ?1";
  return conn.query_one(sql, {name}, row_as<CustomToolRequest>);
}

std::vector<CustomToolRequest> list_custom_tool_requests(Connection& conn) {
  static const std::string sql = "SELECT " + column_list<CustomToolRequest>() + " FROM custom_tools";
  return read_rows<CustomToolRequest>(conn, sql, row_as<CustomToolRequest>);
}

}  // namespace varnel::store
