// The concept map (`concept_map`): concepts met across missions, merged in batches and
// listed by use. Store methods over DbState holding the lock for their whole run
// ("DB Lock failed").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/fields.hpp"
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
VARNEL_RECORD(ConceptRecord, field("id", &T::id), field("name", &T::name), field("description", &T::description),
              field("first_seen", &T::first_seen), field("times_used", &T::times_used), field("related", &T::related))

Status upsert_concepts(const DbState& db, const std::string& concepts_json);
Result<std::vector<ConceptRecord>> get_concept_map(const DbState& db);

}  // namespace varnel::store
