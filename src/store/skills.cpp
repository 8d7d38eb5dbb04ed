/*
 * Reads and edits skills and their bindings to agents. Functions taking DbState lock it for the
 * length of their own query; those taking a Connection do no locking and leave that to the caller.
 * The user-facing edits build their SQL and their values from the same column list, kSkillEdit, so
 * placeholders and values stay in the same order.
 */
#include "store/skills.hpp"

#include "store/db_state.hpp"
#include "store/transaction.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

// The rows are read in full before the guard g releases the lock on return.
Result<std::vector<SkillRecord>> get_skills(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailed));
  static const std::string sql = "SELECT " + column_list<SkillRecord>() + " FROM skills ORDER BY id ASC";
  return g->query_list(sql, {}, row_as<SkillRecord>);
}

namespace {

// What a user writes of a skill; the rest keeps the table's defaults.
const std::initializer_list<std::string_view> kSkillEdit = {"name", "description", "content", "tags"};

// Fields not set here keep the record's defaults and are not written, since both callers pass
// kSkillEdit to pick the columns.
SkillRecord skill_of(const std::string& name, const std::string& description, const std::string& content,
                     const std::string& tags) {
  SkillRecord s;
  s.name = name, s.description = description, s.content = content, s.tags = tags;
  return s;
}

}  // namespace

Result<std::int64_t> add_skill(const DbState& db, const std::string& name, const std::string& description,
                               const std::string& content, const std::string& tags) {
  static const std::string sql = insert_sql<SkillRecord>("skills", kSkillEdit);
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_CHECK(g->execute(sql, row_values(skill_of(name, description, content, tags), kSkillEdit)));
  // SQLite keeps this id per connection, so it is read while the lock is still held; another
  // insert could replace it otherwise.
  return g->last_insert_rowid();
}

// An id that matches no row changes nothing and still returns success.
Status update_skill(const DbState& db, std::int64_t id, const std::string& name, const std::string& description,
                    const std::string& content, const std::string& tags) {
  static const std::string sql = update_sql<SkillRecord>("skills", kSkillEdit, "id");
  auto values = row_values(skill_of(name, description, content, tags), kSkillEdit);
  // The id goes last, as the fifth value after the four edited columns, to fill the WHERE
  // placeholder.
  values.emplace_back(id);
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_CHECK(g->execute(sql, values));
  return {};
}

Status delete_skill(const DbState& db, std::int64_t id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // One transaction, so a refused skill delete leaves its bindings in place.
  return in_transaction(g.conn(), [&](Connection& c) -> Status {
    VR_CHECK(c.execute("DELETE FROM agent_skills WHERE skill_id = ?1", {id}));
    VR_CHECK(c.execute("DELETE FROM skills WHERE id = ?1", {id}));
    return {};
  });
}

Status bind_agent_skill(const DbState& db, std::int64_t agent_id, std::int64_t skill_id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // OR IGNORE turns a uniqueness conflict into success without a second row; it does not cover a
  // foreign key failure.
  VR_CHECK(g->execute("INSERT OR IGNORE INTO agent_skills (agent_id, skill_id) VALUES (?1, ?2)", {agent_id, skill_id}));
  return {};
}

Status unbind_agent_skill(const DbState& db, std::int64_t agent_id, std::int64_t skill_id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_CHECK(g->execute("DELETE FROM agent_skills WHERE agent_id = ?1 AND skill_id = ?2", {agent_id, skill_id}));
  return {};
}

// Without an ORDER BY the order is up to SQLite, unlike get_skills.
Result<std::vector<SkillRecord>> get_agent_skills(const DbState& db, std::int64_t agent_id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // The skill's columns are named in no other table of the join.
  static const std::string sql = "SELECT " + column_list<SkillRecord>() +
                                 " FROM skills s JOIN agent_skills a ON a.skill_id = s.id WHERE a.agent_id = ?1";
  return g->query_list(sql, {agent_id}, row_as<SkillRecord>);
}

// The delete matches name and source together, so a skill of the same name from another source
// stays. No transaction is opened here: a caller that needs the old row back after a failed insert
// must wrap the call in one.
Status replace_imported_skill(Connection& conn, const ImportedSkillRow& row) {
  static const std::string sql = insert_sql<ImportedSkillRow>("skills");
  (void)conn.execute("DELETE FROM skills WHERE name = ?1 AND source = ?2", {row.name, row.source});
  auto ins = conn.execute(sql, row_values(row));
  if (!ins) return fail("DB insert failed: " + ins.error());
  return {};
}

namespace {

// A skill's row as the listing of every skill selects it.
struct SkillColumns {
  // The members stand in the order in which skill_rows selects its columns; change both together.
  std::string name, description, content;
  // Optional because the query selects tags without COALESCE, so NULL can arrive; paths and source
  // are already turned into empty text.
  std::optional<std::string> tags;
  std::int64_t has_scripts = 0;
  std::string paths, source;
};
VARNEL_RECORD(SkillColumns, field("name", &T::name), field("description", &T::description),
              field("content", &T::content), field("tags", &T::tags), field("has_scripts", &T::has_scripts),
              field("paths", &T::paths), field("source", &T::source))

// An agent's skill: no tags nor paths.
struct AgentSkillColumns {
  // Follows the select order of agent_skill_rows.
  std::string name, description, content;
  std::int64_t has_scripts = 0;
  std::string source;
};
VARNEL_RECORD(AgentSkillColumns, field("name", &T::name), field("description", &T::description),
              field("content", &T::content), field("has_scripts", &T::has_scripts), field("source", &T::source))

template <class Columns>
Result<SkillRow> skill_row(const Row& r) {
  VR_TRY(c, read_row<Columns>(r));
  SkillRow s;
  s.name = std::move(c.name), s.description = std::move(c.description), s.content = std::move(c.content);
  // Decided at compile time: AgentSkillColumns has no tags member, so for it this line vanishes
  // and SkillRow keeps its defaults. NULL tags become empty text.
  if constexpr (requires { c.tags; }) s.tags = std::move(c.tags).value_or(""), s.paths = std::move(c.paths);
  // Only the exact source 'github' counts as imported; 'custom', 'builtin' and empty text do not.
  s.executable = c.has_scripts != 0, s.imported = c.source == "github";
  return s;
}

}  // namespace

// The inner join leaves out bindings whose skill row is gone, and an agent without skills gives an
// empty list, not an error.
Result<std::vector<SkillRow>> agent_skill_rows(Connection& conn, std::int64_t agent_id) {
  return conn.query_list(
      "SELECT s.name, s.description, s.content, COALESCE(s.has_scripts, 0), COALESCE(s.source, '') FROM skills s "
      "JOIN agent_skills a ON s.id = a.skill_id WHERE a.agent_id = ?1",
      {agent_id}, skill_row<AgentSkillColumns>);
}

// COALESCE lets rows with NULL has_scripts, paths or source be read into plain members: they
// arrive as 0 and empty text, hence neither executable nor imported.
Result<std::vector<SkillRow>> skill_rows(Connection& conn) {
  return conn.query_list(
      "SELECT name, description, content, tags, COALESCE(has_scripts, 0), COALESCE(paths, ''), COALESCE(source, '') "
      "FROM skills",
      {}, skill_row<SkillColumns>);
}

}  // namespace varnel::store
