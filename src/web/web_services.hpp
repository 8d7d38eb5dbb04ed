// What the web folder does for the web tools (the search chain, the page reader, image
// search, downloads, API requests, the network and database probes), one virtual per
// call so a test can stand in for it, and the custom HTTP tools the tool registry asks
// for. Both are thread-safe: many tool calls run at once; every call blocks its thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "tools/tool_services.hpp"
#include "web/custom_http.hpp"
#include "web/settings.hpp"

namespace varnel::web {

using OptText = std::optional<std::string>;

// The work behind each web tool, over the folder's settings.
class WebCalls {
 public:
  explicit WebCalls(WebSettings settings = {}) : settings_(std::move(settings)) {}
  virtual ~WebCalls() = default;

  virtual Result<std::string> web_search(const std::string& query, const OptText& engine, bool deep);
  virtual Result<std::string> image_search(const std::string& query, std::optional<std::uint64_t> count);
  virtual Result<std::string> read_url(const std::string& url, std::optional<std::uint64_t> max_chars);
  virtual Result<std::string> download_file(const std::string& url, const std::string& save_path);
  virtual Result<std::string> fetch_api_response(const std::string& url, const OptText& method, const OptText& body);
  virtual Result<std::string> check_network_routing(const OptText& host, const OptText& workspace);
  virtual Result<std::string> get_db_status(const OptText& workspace);
  virtual Result<std::string> inspect_db_table(const std::string& table, std::optional<std::uint64_t> limit,
                                               const OptText& workspace);

 private:
  WebSettings settings_;
};

// The registry's services with the custom HTTP tools of the per-user database.
class WebToolServices : public tools::ToolServices {
 public:
  explicit WebToolServices(WebSettings settings = {})
      : customs_(std::make_shared<CustomHttpEntries>(std::move(settings))) {}

  Result<std::shared_ptr<const protocol::ToolTable>> custom_http_tools() override;

 private:
  std::shared_ptr<CustomHttpEntries> customs_;
};

}  // namespace varnel::web
