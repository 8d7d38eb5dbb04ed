/*
 * Turns a tool name and its JSON arguments into a call of the function that does the work. The
 * helpers each pull out one argument and treat a wrong type like a missing one. run_web_tool
 * rejects the call only when a required argument is missing, and passes optional ones on as
 * nullopt or false.
 */
#include "web/web_tools.hpp"

#include "web/workspace_db.hpp"
#include "web/env_status.hpp"
#include "web/page_reader.hpp"
#include "web/search.hpp"

namespace varnel::web {

namespace {

std::optional<std::string> string_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

// A parsed 5 counts, while -1, 5.0 and "5" give nullopt, so inspect_db_table then shows its
// default 3 rows instead of failing.
std::optional<std::uint64_t> count_arg(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  return it != args.end() && it->is_number_unsigned() ? std::optional(it->get<std::uint64_t>()) : std::nullopt;
}

bool flag_arg(const json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<Result<std::string>> run_web_tool(std::string_view name, const json& args,
                                                const std::optional<std::string>& workspace_dir,
                                                const WebSettings& settings) {
  if (name == "web_search" || name == "image_search") {
    auto query = string_arg(args, "query");
    if (!query) return fail("Missing 'query' argument");
    if (name == "image_search") return image_search_tool(count_arg(args, "count"), *query, settings);
    return web_search_with_fallback(*query, string_arg(args, "engine"), flag_arg(args, "deep"), settings);
  }
  if (name == "read_url" || name == "browse_url") {
    auto url = string_arg(args, "url");
    if (!url) return fail("Missing 'url' argument");
    if (name == "browse_url") return browse_url_tool(count_arg(args, "max_chars"), *url, settings);
    return read_url_tool(count_arg(args, "max_chars"), *url, settings);
  }
  if (name == "get_db_status") return get_db_status_tool(workspace_dir);
  if (name == "inspect_db_table") {
    auto table = string_arg(args, "table_name");
    if (!table) return fail("Missing 'table_name' argument");
    return inspect_db_table_tool(*table, count_arg(args, "limit"), workspace_dir);
  }
  // An empty optional means the name matched no tool here. A tool that ran and failed comes back
  // as a filled optional holding the error, so a caller can tell the two apart.
  return std::nullopt;
}

}  // namespace varnel::web
