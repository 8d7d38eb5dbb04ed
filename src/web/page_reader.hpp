// Reading web pages for the agent: the reader proxy first, then the page itself with a
// tag stripper; browse_url's marker; image search through SearXNG, then DuckDuckGo.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "web/settings.hpp"

namespace varnel::web {

// True when the URL's host is a loopback, private, link-local or unspecified address, a
// localhost name, or a name that resolves to one: such pages never go to the proxy.
bool is_internal_url(std::string_view url);

// The HTML branch of read_url: drops tags, scripts and styles, breaks lines at block
// tags, trims lines and drops empty ones.
std::string strip_page_tags(std::string_view html);

Result<std::string> read_url_tool(std::optional<std::uint64_t> max_chars, const std::string& url,
                                  const WebSettings& s = {});

Result<std::string> image_search_tool(std::optional<std::uint64_t> count, const std::string& query,
                                      const WebSettings& s = {});

}  // namespace varnel::web
