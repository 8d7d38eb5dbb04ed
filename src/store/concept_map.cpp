/*
 * Merges a JSON array of concepts into a table keyed by name, counting repeats, and reads the
 * table back with the most used first.
 */
#include "store/concept_map.hpp"

#include "core/utf8.hpp"
#include "store/db_state.hpp"
#include "store/json_batch.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

Status upsert_concepts(const DbState& db, const std::string& concepts_json) {
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_TRY(items, parse_json_array(concepts_json));
  for (const auto& e : items) {
    if (!e.is_object()) continue;
    // Trimming comes before the conflict check, so " graph " and "graph" share one row.
    std::string name(utf8::trim(string_member(e, "name")));
    if (name.empty()) continue;
    auto rel = e.find("related");
    // Stored as JSON text. A repeated concept gets this value too, so one sent without "related"
    // resets the list to "[]", while its first description stays.
    std::string related = rel != e.end() ? rel->dump() : "[]";
    (void)g->execute(
        "INSERT INTO concept_map (name, description, related) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(name) DO UPDATE SET times_used = times_used + 1, related = excluded.related",
        {name, string_member(e, "description"), related});
  }
  return {};
}

Result<std::vector<ConceptRecord>> get_concept_map(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailed));
  static const std::string sql =
      "SELECT " + column_list<ConceptRecord>() + " FROM concept_map ORDER BY times_used DESC";
  return g->query_list(sql, {}, row_as<ConceptRecord>);
}

}  // namespace varnel::store
