// Percent-encoding for request addresses: one path segment, and query pairs in the
// application/x-www-form-urlencoded form of the WHATWG URL Standard.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// One request-path segment: every byte but ASCII letters, digits and "-._~" as "%XX".
std::string encode_segment(std::string_view s);
// name=value pairs joined by "&"; a blank is "+", every byte but ASCII letters, digits
// and "*-._" is "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace varnel
