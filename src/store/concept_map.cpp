#include "store/concept_map.hpp"

#include "core/utf8.hpp"
#include "store/db_state.hpp"
#include "store/json_batch.hpp"

namespace varnel::store {

namespace {
Result<ConceptRecord> concept_from_row(const Row& r) {
  ConceptRecord c;
  VR_TRY(id, r.i64(0));
  c.id = id;
  VR_TRY(name, r.text(1));
  c.name = std::move(name);
  VR_TRY(desc, r.text(2));
  c.description = std::move(desc);
  VR_TRY(first, r.text(3));
  c.first_seen = std::move(first);
  VR_TRY(used, r.i64(4));
  c.times_used = used;
  VR_TRY(related, r.text(5));
  c.related = std::move(related);
  return c;
}

}  // namespace

void to_json(ojson& j, const ConceptRecord& c) {
  j = ojson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["description"] = c.description;
  j["first_seen"] = c.first_seen;
  j["times_used"] = c.times_used;
  j["related"] = c.related;
}

Status upsert_concepts(const DbState& db, const std::string& concepts_json) {
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_TRY(items, parse_json_array(concepts_json));
  for (const auto& e : items) {
    if (!e.is_object()) continue;
    std::string name(utf8::trim(string_member(e, "name")));
    if (name.empty()) continue;
    auto rel = e.find("related");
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
  return g->query_list(
      "SELECT id, name, description, first_seen, times_used, related FROM concept_map ORDER BY times_used DESC", {},
      concept_from_row);
}

}  // namespace varnel::store
