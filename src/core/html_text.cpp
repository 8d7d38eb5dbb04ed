/*
 * Copies text byte by byte, putting character references in place of markup characters; both
 * public functions share one loop.
 */
#include "core/html_text.hpp"

namespace varnel {
namespace {

std::string escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        // Without `quote` the character falls through to the default case and is copied unchanged.
        if (quote) {
          out += "&quot;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) { return escape(text, false); }

std::string html_escape_attribute(std::string_view value) { return escape(value, true); }

}  // namespace varnel
