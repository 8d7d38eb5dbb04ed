#include "web/web_services.hpp"

#include "web/workspace_db.hpp"
#include "web/api_fetch.hpp"
#include "web/custom_http.hpp"
#include "web/download.hpp"
#include "web/env_status.hpp"
#include "web/network_probe.hpp"
#include "web/page_reader.hpp"
#include "web/search.hpp"

namespace varnel::web {

tools::ServiceResult WebToolServices::web_search(const std::string& query, const tools::OptText& engine, bool deep) {
  return web_search_with_fallback(query, engine, deep, settings_);
}

tools::ServiceResult WebToolServices::image_search(const std::string& query, std::optional<std::uint64_t> count) {
  return image_search_tool(count, query, settings_);
}

tools::ServiceResult WebToolServices::read_url(const std::string& url, std::optional<std::uint64_t> max_chars) {
  return read_url_tool(max_chars, url, settings_);
}

tools::ServiceResult WebToolServices::download_file(const std::string& url, const std::string& save_path) {
  return download_file_tool(url, save_path, settings_);
}

tools::ServiceResult WebToolServices::fetch_api_response(const std::string& url, const tools::OptText& method,
                                                         const tools::OptText& body) {
  return fetch_api_response_tool(url, method, body, settings_);
}

Result<std::shared_ptr<const protocol::ToolTable>> WebToolServices::custom_http_tools() { return customs_->current(); }

tools::ServiceResult WebToolServices::check_network_routing(const tools::OptText& host,
                                                            const tools::OptText& workspace) {
  return check_network_routing_tool(host, workspace);
}

tools::ServiceResult WebToolServices::get_db_status(const tools::OptText& workspace) {
  return get_db_status_tool(workspace);
}

tools::ServiceResult WebToolServices::inspect_db_table(const std::string& table, std::optional<std::uint64_t> limit,
                                                       const tools::OptText& workspace) {
  return inspect_db_table_tool(table, limit, workspace);
}

}  // namespace varnel::web
