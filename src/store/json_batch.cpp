/*
 * Turns batch text into a JSON array and reads string members from its elements; malformed text
 * and a top level that is not an array both come back as a failed Result.
 */
#include "store/json_batch.hpp"

#include "core/json_type.hpp"
#include "core/json_depth.hpp"

namespace varnel::store {

Result<ojson> parse_json_array(const std::string& text) {
  ojson v;
  try {
    v = parse_ojson(text);
  } catch (const ojson::parse_error& e) {
    return fail(e.what());
  }
  if (!v.is_array()) return fail(json_type::type_mismatch(to_sorted(v), "a sequence"));
  return v;
}

std::string string_member(const ojson& element, const char* key) {
  if (!element.is_object()) return {};
  auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace varnel::store
