// The agent's reading of a page observability report (the JSON the embedded browser's
// inspection returns): a text listing JS errors, failed requests, console warnings, the
// rendered text and a health verdict. Pure functions; any thread.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace varnel::tools {

struct PageHealth {
  std::vector<std::string> issues;
  float score = 1.0f;  // 0..1; 1 means nothing was found
};
PageHealth assess_page_health(std::string_view text, std::uint32_t console_errors, std::uint32_t failed_requests);

// The `network` entries that count as failed: a status that is not an integer fitting 64
// signed bits counts as 0; 0 and anything above 299 fail, a negative status does not.
std::vector<const json*> failed_network_entries(const json& entries);

// The `logs` entries whose level is exactly "warn" or "error", in order.
std::vector<const json*> collect_warn_error_entries(const json& logs);

struct InspectReport {
  std::string text;
  bool problems = false;
};
InspectReport format_inspect_report(std::string_view report_json);

}  // namespace varnel::tools
