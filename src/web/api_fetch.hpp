// fetch_api_response: one HTTP request to an API, answered with the status, the headers
// and a body shaped to fit the model (thinned JSON, an outline of large JSON, page text
// cut short). One bounded request per call; stateless; any thread.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/http.hpp"
#include "web/settings.hpp"

namespace varnel::web {

Result<std::string> fetch_api_response_tool(const std::string& url, const std::optional<std::string>& method,
                                            const std::optional<std::string>& body, const WebSettings& settings = {});

// Every array of more than 2 items keeps 2 and gets the note of how many went, at every
// depth.
void summarize_json_arrays(json& value);

// {"name": "value", ...}: lower-case names, quotes and bytes outside visible ASCII escaped.
std::string headers_debug_map(const platform::HttpHeaders& headers);

}  // namespace varnel::web
