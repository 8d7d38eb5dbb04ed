/*
 * Searches for images and formats the hits as a numbered text list. image_search_tool tries the
 * SearXNG instances in order and returns the first non-empty result; a failure there only moves it
 * on to the next one. When none delivers, it makes two DuckDuckGo requests, one for a page that
 * carries a token and one for the JSON that needs it, and a failure there ends the call. Both
 * routes share listing, which caps and numbers the items while a lambda formats one item from the
 * provider's own field names.
 */
#include <fmt/format.h>

#include "web/page_reader.hpp"
#include "web/search.hpp"
#include "web/web_client.hpp"
#include "web/web_text.hpp"

namespace varnel::web {

namespace {

constexpr std::string_view kAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)";

std::string text_or(const json& obj, const char* key, std::string_view fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Negative, fractional and missing values give 0.
std::uint64_t size_or_zero(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string engines_of(const json& obj) {
  std::string out;
  auto it = obj.find("engines");
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out += (out.empty() ? "" : ",") + e.get<std::string>();
  return out;
}

template <class Block>
std::string listing(const std::string& query, const json& results, std::size_t limit, Block block) {
  // The header reports the number shown, not the number received: 40 results with a limit of 5
  // read "5 found".
  std::size_t n = std::min(limit, results.size());
  std::string out = fmt::format("🖼️ Image search results for '{}' ({} found):\n\n", query, n);
  // An entry that isn't an object is replaced by an empty one, so it is listed with the fallback
  // texts and the numbering has no gap.
  for (std::size_t i = 0; i < n; ++i) out += block(i + 1, results[i].is_object() ? results[i] : json::object());
  out += "💡 Use download_file tool with the Image URL to save to your workspace.";
  return out;
}

// The first "vqd=" form that occurs decides; its token ends at the form's closing
// character, or at the opening's next occurrence when that comes first.
std::string find_vqd(std::string_view page) {
  struct Form {
    std::string_view open;
    char end;
  };
  for (Form f : {Form{"vqd=", '&'}, Form{"vqd=\"", '"'}, Form{"vqd='", '\''}}) {
    auto at = page.find(f.open);
    if (at == std::string_view::npos) continue;
    auto rest = page.substr(at + f.open.size());
    auto end = rest.find(f.end);
    auto again = rest.find(f.open);
    // From "vqd=4-12&kl=us" the token is "4-12". When the closing character is missing, end takes
    // the position of the next opening, or npos, which takes the rest of the page.
    if (end == std::string_view::npos || (again != std::string_view::npos && again < end)) end = again;
    return std::string(rest.substr(0, end));
  }
  return {};
}

}  // namespace

Result<std::string> image_search_tool(std::optional<std::uint64_t> count, const std::string& query,
                                      const WebSettings& s) {
  WebClient client(s.image_timeout, s.page_redirects, s.max_body_bytes);
  // No count means 5, and 25 becomes 10; min works on 64 bits, before the value is narrowed to
  // size_t.
  std::size_t limit = count ? static_cast<std::size_t>(std::min<std::uint64_t>(*count, 10)) : 5;
  std::string encoded = encode_query(query);
  for (const auto& base : searxng_instances(s)) {
    auto resp = client.get(fmt::format("{}/search?q={}&format=json&categories=images&language=en", base, encoded),
                           {{"User-Agent", std::string(kAgent)}});
    if (!resp || !resp->success()) continue;
    auto doc = resp->json_body();
    if (!doc || !doc->is_object()) continue;
    auto results = doc->find("results");
    // An empty result list counts as a miss too, so the next instance gets its turn.
    if (results == doc->end() || !results->is_array() || results->empty()) continue;
    return listing(query, *results, limit, [](std::size_t n, const json& r) {
      return fmt::format("{}. {}\n   📸 Image URL: {}\n   🔗 Source: {}\n   📐 Resolution: {} [{}]\n\n", n,
                         text_or(r, "title", "Untitled"), text_or(r, "img_src", ""), text_or(r, "url", ""),
                         text_or(r, "resolution", "unknown"), engines_of(r));
    });
  }

  auto token_page = client.get(s.duckduckgo_web_base + "/?q=" + encoded, {{"User-Agent", std::string(kAgent)}});
  if (!token_page) return fail("DDG token request failed: " + token_page.error());
  auto page = token_page->text();
  if (!page) return fail(page.error());
  std::string vqd = find_vqd(*page);
  if (vqd.empty()) return fail("Could not get DDG image search token.");
  // The request repeats the encoded query that the token page was fetched with and names that site
  // as Referer.
  auto resp =
      client.get(fmt::format("{}/i.js?l=us-en&o=json&q={}&vqd={}&f=,,,,,&p=1", s.duckduckgo_web_base, encoded, vqd),
                 {{"User-Agent", std::string(kAgent)}, {"Referer", s.duckduckgo_web_base + "/"}});
  if (!resp) return fail("DDG image search failed: " + resp.error());
  if (!resp->success()) return fail("DDG image search returned error.");
  auto doc = resp->json_body();
  if (!doc) return fail("DDG JSON parse: " + doc.error());
  auto results = doc->is_object() ? doc->find("results") : doc->end();
  if (!doc->is_object() || results == doc->end() || !results->is_array()) return fail("No image results");
  // A missing list and an empty one fail with different texts; only the second names the query.
  if (results->empty()) return fail(fmt::format("No image results for '{}'.", query));
  return listing(query, *results, limit, [](std::size_t n, const json& r) {
    return fmt::format("{}. {}\n   📸 Image URL: {}\n   🔗 Source: {}\n   📐 {}x{}\n   🖼️ Thumbnail: {}\n\n",
                       n, text_or(r, "title", "Untitled"), text_or(r, "image", ""), text_or(r, "source", ""),
                       size_or_zero(r, "width"), size_or_zero(r, "height"), text_or(r, "thumbnail", ""));
  });
}

}  // namespace varnel::web
