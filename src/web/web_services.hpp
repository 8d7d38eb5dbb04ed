// The web subsystem's side of the built-in tools' services interface: the search chain,
// the page reader, image search, API requests, custom HTTP tools, the environment
// report and table inspection in place of the "not available" stand-ins. src/app hands one to the tool registry.
#pragma once
#include "tools/tool_services.hpp"
#include "web/custom_http.hpp"
#include "web/settings.hpp"

namespace varnel::web {

class WebToolServices : public tools::ToolServices {
 public:
  explicit WebToolServices(WebSettings settings = {})
      : settings_(settings), customs_(std::make_shared<CustomHttpEntries>(std::move(settings))) {}

  tools::ServiceResult web_search(const std::string& query, const tools::OptText& engine, bool deep) override;
  tools::ServiceResult image_search(const std::string& query, std::optional<std::uint64_t> count) override;
  tools::ServiceResult read_url(const std::string& url, std::optional<std::uint64_t> max_chars) override;
  tools::ServiceResult download_file(const std::string& url, const std::string& save_path) override;
  tools::ServiceResult fetch_api_response(const std::string& url, const tools::OptText& method,
                                          const tools::OptText& body) override;
  Result<std::shared_ptr<const protocol::ToolTable>> custom_http_tools() override;
  tools::ServiceResult check_network_routing(const tools::OptText& host, const tools::OptText& workspace) override;
  tools::ServiceResult get_db_status(const tools::OptText& workspace) override;
  tools::ServiceResult inspect_db_table(const std::string& table, std::optional<std::uint64_t> limit,
                                        const tools::OptText& workspace) override;

 private:
  WebSettings settings_;
  std::shared_ptr<CustomHttpEntries> customs_;
};

}  // namespace varnel::web
