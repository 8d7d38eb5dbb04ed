// Custom HTTP tools: rows of the per-user database whose request templates are filled
// from a call's arguments and sent once. Values are percent-encoded into the URL and
// JSON-escaped into the headers and the body, so an argument can only ever be data.
// CustomHttpEntries owns the rows' run-time entries, rebuilt when the rows change; it is
// safe from many threads and lives as long as the services that hold it.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "protocol/tool_entry.hpp"
#include "store/catalogue_rows.hpp"
#include "web/settings.hpp"

namespace varnel::web {

// "HTTP {method as stored} {url} → {status}\n{body, cut at 4,000 bytes}" for every
// status; the failures are the transport's texts.
Result<std::string> run_custom_http_request(const store::CustomToolRequest& row, const json& arguments,
                                            const WebSettings& settings = {});

class CustomHttpEntries {
 public:
  explicit CustomHttpEntries(WebSettings settings) : settings_(std::move(settings)) {}

  // One entry per readable row, read on a connection of this call alone; the table is
  // the last one built while the rows stay the same. "DB open failed: {}" when the
  // database cannot be opened.
  Result<std::shared_ptr<const protocol::ToolTable>> current();

 private:
  WebSettings settings_;
  std::mutex mu_;
  std::vector<store::CustomToolRequest> rows_;
  std::shared_ptr<const protocol::ToolTable> table_;
};

// The filled templates, as they would be sent.
std::string fill_url_template(const std::string& tpl, const json& arguments);
std::string fill_json_template(const std::string& tpl, const json& arguments);

}  // namespace varnel::web
