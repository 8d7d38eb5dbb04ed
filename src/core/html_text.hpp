// HTML escapes of text the system puts into a page it writes (ASCII bytes only; every
// other byte, UTF-8 included, passes as it is).
#pragma once
#include <string>
#include <string_view>

namespace varnel {

// For an element's content: & < > become references; quotes stay, as a page shows them.
std::string html_escape(std::string_view text);

// For an attribute value between double quotes: the same, and " as &quot;.
std::string html_escape_attribute(std::string_view value);

}  // namespace varnel
