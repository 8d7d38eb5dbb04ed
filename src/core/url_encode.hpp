// Query strings in the application/x-www-form-urlencoded form of the WHATWG URL
// Standard (path segments: skills::encode_segment).
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace varnel {

// name=value pairs joined by "&"; a blank is "+", every byte but ASCII letters, digits
// and "*-._" is "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace varnel
