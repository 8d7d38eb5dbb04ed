// Custom HTTP tools: a row of the per-user database (read on a connection of this call
// alone) whose request templates are filled from the call's arguments and sent once.
// Values are percent-encoded into the URL and JSON-escaped into the headers and the
// body, so an argument can only ever be data. Stateless; any thread.
#pragma once
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "web/settings.hpp"

namespace varnel::web {

// "HTTP {method as stored} {url} → {status}\n{body, cut at 4,000 bytes}" for every
// status; the failures are the lookup's and the transport's texts.
Result<std::string> run_custom_http_tool(const std::string& name, const json& arguments,
                                         const WebSettings& settings = {});

// The filled templates, as they would be sent.
std::string fill_url_template(const std::string& tpl, const json& arguments);
std::string fill_json_template(const std::string& tpl, const json& arguments);

}  // namespace varnel::web
