// Text helpers of the web tools: query encoding, URL decoding, the tag stripper the
// scrapers use, and the shared result listing.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace varnel::web {

// "404 Not Found"; a code without a standard phrase gets "<unknown status code>".
std::string status_with_phrase(int status);
// Every byte but ASCII letters, digits and "-._~" as "%XX" (a blank is "%20").
std::string encode_query(std::string_view s);
// "%XX" (either case) to its byte; a "%" without two hex digits stays. Returns the input
// unchanged when the decoded bytes are not UTF-8.
std::string percent_decode_url(std::string_view s);
// Drops everything from "<" to the next ">" (and every ">"), then decodes six entities.
std::string html_to_text(std::string_view html);
// The first `max_bytes` bytes, cut back to a character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes);
// The first `chars` Unicode scalar values.
std::string first_chars(std::string_view s, std::size_t chars);
// `v` without the `q` bytes at either end.
inline std::string_view strip(std::string_view v, char q) {
  while (!v.empty() && v.front() == q) v.remove_prefix(1);
  while (!v.empty() && v.back() == q) v.remove_suffix(1);
  return v;
}

struct ResultBlock {
  std::string title;
  std::string url;
  std::string snippet;
};
// "Search results for '{q}':\n\n" then "{n}. {title}\n   {url}\n   {snippet}" joined by "\n\n".
std::string format_listing(std::string_view query, const std::vector<ResultBlock>& blocks);

// The text after `marker` up to each next `marker` (text before the first is dropped).
std::vector<std::string_view> split_after(std::string_view page, std::string_view marker);

}  // namespace varnel::web
