// The concept map (`concept_map`): concepts met across missions, merged in batches and
// listed by use. Store methods over DbState holding the lock for their whole run
// ("DB Lock failed").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

class DbState;

struct ConceptRecord {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::string first_seen;
  std::int64_t times_used = 1;
  std::string related;  // JSON text as stored
};
void to_json(ojson& j, const ConceptRecord& c);

Status upsert_concepts(const DbState& db, const std::string& concepts_json);
Result<std::vector<ConceptRecord>> get_concept_map(const DbState& db);

}  // namespace varnel::store
