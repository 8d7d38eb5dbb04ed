/*
 * Small text helpers for the search code: they encode queries, strip HTML, cut text without
 * splitting characters and lay out result listings. The HTML searches chain them: split_after cuts
 * the page into views, html_to_text cleans a part, and format_listing prints the collected blocks.
 */
#include "web/web_text.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/url_encode.hpp"
#include "core/utf8.hpp"
#include "platform/http.hpp"
#include "web/settings.hpp"

namespace varnel::web {

const std::vector<std::string>& default_searxng_instances() {
  // Copied from a default WebSettings, so the addresses are written down in one place only.
  static const std::vector<std::string> list = WebSettings{}.searxng_instances;
  return list;
}

namespace {

// Makes one pass into a new string and never rescans what it inserted, so "&amp;amp;" becomes
// "&amp;". The searched text must not be empty, or the position would never advance.
void replace_each(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    auto at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

std::string status_with_phrase(int status) {
  auto phrase = platform::reason_phrase(status);
  return fmt::format("{:03} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

std::string encode_query(std::string_view s) {
  std::string out;
  // Three bytes per input byte is the worst case, as an encoded byte takes the form %XX.
  out.reserve(s.size() * 3);
  append_percent_encoded(out, s, [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
  });
  return out;
}

std::string percent_decode_url(std::string_view s) {
  std::string out = percent_decode(s);
  // Decoding may yield bytes that are not UTF-8, as "%FF" does; the address is then returned still
  // encoded.
  return utf8::valid(out) ? out : std::string(s);
}

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out += c;
    }
  }
  // Entities are decoded after the tags are gone, so an escaped "&lt;i&gt;" survives as the text
  // "<i>" instead of being dropped as a tag.
  replace_each(out, "&amp;", "&");
  replace_each(out, "&lt;", "<");
  replace_each(out, "&gt;", ">");
  replace_each(out, "&quot;", "\"");
  replace_each(out, "&#39;", "'");
  replace_each(out, "&nbsp;", " ");
  return out;
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Backs up to a character boundary, so the result may be shorter than the limit: "é" takes two
  // bytes, and a limit of 1 gives an empty view.
  return s.substr(0, utf8::floor_boundary(s, max_bytes));
}

std::string first_chars(std::string_view s, std::size_t chars) { return std::string(utf8::take(s, chars)); }

std::string format_listing(std::string_view query, const std::vector<ResultBlock>& blocks) {
  std::string joined;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i) joined += "\n\n";
    joined += fmt::format("{}. {}\n   {}\n   {}", i + 1, blocks[i].title, blocks[i].url, blocks[i].snippet);
  }
  return fmt::format("Search results for '{}':\n\n{}", query, joined);
}

// Text before the first marker is dropped: "aXbXc" split at "X" gives "b" and "c", and a page
// without the marker gives nothing. The pieces are views, so the page must outlive them, and the
// marker must not be empty.
std::vector<std::string_view> split_after(std::string_view page, std::string_view marker) {
  std::vector<std::string_view> pieces;
  auto at = page.find(marker);
  while (at != std::string_view::npos) {
    auto start = at + marker.size();
    auto next = page.find(marker, start);
    pieces.push_back(page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    at = next;
  }
  return pieces;
}

}  // namespace varnel::web
