// Absolute URLs as the browser commands take them: a scheme, then for the special
// schemes (http, https, ws, wss, ftp, file) a host, an optional port, a path, query and
// fragment, written back in normal form (lower-case scheme and host, default port left
// out, "/" for an empty path); other schemes are kept as written. Failures carry the
// URL Standard's names ("relative URL without a base", "empty host", "invalid port
// number", "invalid domain character", "invalid IPv6 address"). International host
// names are passed on as written. Pure; any thread.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::browser {

Result<std::string> parse_absolute_url(std::string_view input);
// The path a file: URL names, percent-decoded; empty for any other URL.
std::string file_url_path(std::string_view normalized);

}  // namespace varnel::browser
