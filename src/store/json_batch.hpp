// Reading the JSON batches that card and concept commands receive as text: the array
// itself (the parser's text on failure) and tolerant string members of its elements.
#pragma once
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace varnel::store {

Result<ojson> parse_json_array(const std::string& text);
// The member's string value; "" when the element is not an object, the member is
// missing or it is not a string.
std::string string_member(const ojson& element, const char* key);

}  // namespace varnel::store
