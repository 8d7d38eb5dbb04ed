/*
 * Forwards each web call to the function that does the work, adding the stored settings where that
 * function needs them. The methods only read settings_, so concurrent calls share no changing
 * state here.
 */
#include "web/web_services.hpp"

#include "web/api_fetch.hpp"
#include "web/custom_http.hpp"
#include "web/download.hpp"
#include "web/env_status.hpp"
#include "web/network_probe.hpp"
#include "web/page_reader.hpp"
#include "web/search.hpp"
#include "web/workspace_db.hpp"

namespace varnel::web {

// The engine is the chain's provider: a name the chain knows runs that one alone, while no name or
// an unknown one tries them in turn.
Result<std::string> WebCalls::web_search(const std::string& query, const OptText& engine, bool deep) {
  return web_search_with_fallback(query, engine, deep, settings_);
}

Result<std::string> WebCalls::image_search(const std::string& query, std::optional<std::uint64_t> count) {
  return image_search_tool(count, query, settings_);
}

// Serves both the read_url and the browse_url tool, so a change here reaches both.
Result<std::string> WebCalls::read_url(const std::string& url, std::optional<std::uint64_t> max_chars) {
  return read_url_tool(max_chars, url, settings_);
}

Result<std::string> WebCalls::download_file(const std::string& url, const std::string& save_path) {
  return download_file_tool(url, save_path, settings_);
}

Result<std::string> WebCalls::fetch_api_response(const std::string& url, const OptText& method, const OptText& body) {
  return fetch_api_response_tool(url, method, body, settings_);
}

// Takes no settings, like the two database calls below, so a changed WebSettings has no effect on
// these three.
Result<std::string> WebCalls::check_network_routing(const OptText& host, const OptText& workspace) {
  return check_network_routing_tool(host, workspace);
}

Result<std::string> WebCalls::get_db_status(const OptText& workspace) { return get_db_status_tool(workspace); }

Result<std::string> WebCalls::inspect_db_table(const std::string& table, std::optional<std::uint64_t> limit,
                                               const OptText& workspace) {
  return inspect_db_table_tool(table, limit, workspace);
}

// Asks the shared entries on each call and keeps no table here. The caller's shared pointer keeps
// the table it received alive, and const bars changes through it.
Result<std::shared_ptr<const protocol::ToolTable>> WebToolServices::custom_http_tools() { return customs_->current(); }

}  // namespace varnel::web
