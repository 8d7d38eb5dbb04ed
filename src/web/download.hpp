// The download_file tool: fetches one URL and saves it at an already resolved path,
// refusing error pages and too-small files where a media file was asked for.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "web/settings.hpp"

namespace varnel::web {

// True when the data's leading bytes fit the (lower-case, dot-less) extension.
bool sniff_media_kind(std::string_view data, std::string_view extension);

Result<std::string> download_file_tool(const std::string& url, const std::string& resolved_path,
                                       const WebSettings& s = {});

}  // namespace varnel::web
