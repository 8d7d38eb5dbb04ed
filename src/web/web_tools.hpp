// The agent tools whose bodies live in this folder, reached by name with the tool
// dispatcher's argument rules (a string counts only as a JSON string, a count only as a
// non-negative JSON integer, a flag only as JSON true). The tool registry routes these
// names here through its services interface.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "web/settings.hpp"

namespace varnel::web {

// web_search, image_search, read_url, browse_url, get_db_status, inspect_db_table;
// nullopt for any other name.
std::optional<Result<std::string>> run_web_tool(std::string_view name, const json& args,
                                                const std::optional<std::string>& workspace_dir,
                                                const WebSettings& settings = {});

}  // namespace varnel::web
