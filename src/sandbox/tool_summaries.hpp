// Text derived from a tool call's name, traits and parsed arguments: the one-line description,
// the key under which web searches are counted, and the replacement pairs of a
// multi-edit. Pure; counts and cuts are in Unicode characters.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::sandbox {

std::string describe_tool_call(std::string_view tool, const protocol::ToolTraits& traits, const json& args);
// The key a failed or repeated web search is known by: its query, blanks joined, in lower
// case; none for a blank query.
std::optional<std::string> web_search_query_key(std::string_view query);

struct EditPair {
  std::string old_text;
  std::string new_text;
};
std::vector<EditPair> collect_edit_pairs(const json& edits);

}  // namespace varnel::sandbox
