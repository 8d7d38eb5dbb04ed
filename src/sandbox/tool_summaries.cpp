/*
 * Turns a tool call's name and JSON arguments into a short description, a web query into a
 * normalised key, and a list of edits into owned string pairs. The three functions do not call one
 * another and keep no state between calls.
 */
#include "sandbox/tool_summaries.hpp"

#include "protocol/arg_record.hpp"
#include "core/utf8.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/text_match.hpp"

namespace varnel::sandbox {
namespace {
using protocol::read_arg_record;
using protocol::text_of;

// The summary of a search by either name: its pattern when it has one, else its query.
struct SearchSummaryArgs {
  protocol::GivenArg pattern;
  const std::string* query = nullptr;
};
VARNEL_RECORD(SearchSummaryArgs, field("pattern", &T::pattern), field("query", &T::query))

struct EditPairArgs {
  const std::string* old_text = nullptr;
  const std::string* new_text = nullptr;
};
VARNEL_RECORD(EditPairArgs, field("old_text", &T::old_text), field("new_text", &T::new_text))
}  // namespace

std::string describe_tool_call(std::string_view tool, const protocol::ToolTraits& traits, const json& args) {
  auto cut = [](std::string_view s, std::size_t n) { return std::string(utf8::take(s, n)); };
  if (!traits.summary_args.empty()) {
    std::string_view value;
    // The first key present decides, even if its value reads as empty: no later key is tried, and
    // the summary is then "tool()" or "tool:".
    for (const auto& key : traits.summary_args)
      if (args.is_object() && args.contains(key)) {
        value = protocol::defined_arg_view(args, key);
        break;
      }
    auto shown = cut(value, traits.summary_width);
    return traits.summary_label ? std::string(tool) + ":" + shown : std::string(tool) + "(" + shown + ")";
  }
  // Two search names no built-in tool has; their summaries stay as they were.
  if (tool == "glob_search" || tool == "grep_search") {
    const auto a = read_arg_record<SearchSummaryArgs>(args);
    const json* pattern = a.pattern.value;
    // A pattern that is given but is not a string shows as empty; the query is read only when no
    // pattern is given.
    auto value = !pattern               ? text_of(a.query)
                 : pattern->is_string() ? std::string_view(pattern->get_ref<const std::string&>())
                                        : std::string_view();
    return std::string(tool) + "(" + cut(value, 32) + ")";
  }
  return std::string(tool);
}

std::optional<std::string> web_search_query_key(std::string_view q) {
  std::string joined;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < q.size()) {
    std::size_t at = i;
    char32_t c = utf8::decode(q, i);
    if (utf8::is_whitespace(c)) {
      // A run of blanks is only noted here and written as one space before the next character, so
      // blanks at either end vanish: "  Foo   Bar " becomes "web_search_query:foo bar".
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    joined.append(q, at, i - at);
  }
  if (joined.empty()) return std::nullopt;
  return "web_search_query:" + text::ascii_lower(joined);
}

std::vector<EditPair> collect_edit_pairs(const json& edits) {
  std::vector<EditPair> out;
  if (!edits.is_array()) return out;
  for (const auto& e : edits) {
    const auto a = read_arg_record<EditPairArgs>(e);
    // One pair per element, in the array's order; the texts are copied, so the pairs do not depend
    // on the JSON afterwards.
    out.push_back({std::string(text_of(a.old_text)), std::string(text_of(a.new_text))});
  }
  return out;
}

}  // namespace varnel::sandbox
