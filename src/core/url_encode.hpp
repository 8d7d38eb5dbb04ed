// Query strings in the application/x-www-form-urlencoded form of the WHATWG URL
// Standard (path segments: skills::encode_segment).
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// name=value pairs joined by "&"; a blank is "+", every byte but ASCII letters, digits
// and "*-._" is "%XX".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

// Appends `s` with every byte that `plain` refuses written as "%XX" (upper-case hex digits):
// each address part names its own plain set.
void append_percent_encoded(std::string& out, std::string_view s, bool (*plain)(unsigned char));

}  // namespace varnel
