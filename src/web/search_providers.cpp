/*
 * Asks Tavily, SearXNG, DuckDuckGo Lite and Google for results and turns each reply into one
 * numbered text listing. The first two answer in JSON, read field by field with fallbacks; the
 * other two answer in HTML, which is cut at marker strings and searched for links, titles and
 * snippets. Every search returns a failure text instead of throwing for a failed request, a bad
 * status or an unreadable body, and the fallback chain relies on that text to note rate limits.
 */
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/http.hpp"
#include "web/search.hpp"
#include "web/web_text.hpp"

namespace varnel::web {

namespace {

constexpr std::string_view kBrowserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr std::string_view kShortAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)";

std::string status_text(int status) { return status_with_phrase(status); }

// A missing key and a value of another type both give the fallback, so an odd reply cannot make
// get throw. An empty string that is present is returned as it is.
std::string str_or(const json& obj, const char* key, std::string_view fallback) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

std::string joined_engines(const json& obj) {
  std::string out;
  auto it = obj.find("engines");
  if (it == obj.end() || !it->is_array()) return out;
  // Entries that are not strings are passed over without leaving a stray comma: ["a", 1, "b"]
  // gives "a,b".
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    if (!out.empty()) out += ',';
    out += e.get<std::string>();
  }
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not valid UTF-8 counts as unset, since these values go on into JSON bodies and
  // URLs.
  if (!v || !utf8::valid(v)) return std::nullopt;
  return std::string(v);
}

std::string trimmed_text(std::string_view html) { return std::string(utf8::trim(html_to_text(html))); }

}  // namespace

std::vector<std::string> searxng_instances(const WebSettings& s) {
  // SEARXNG_URL replaces the configured list rather than joining it, so with it set there is one
  // instance and no other to fall back on.
  if (auto one = env_text("SEARXNG_URL")) return {*one};
  return s.searxng_instances;
}

Result<std::string> search_tavily(const std::string& query, WebClient& client, bool deep, const WebSettings& s) {
  auto key = env_text("TAVILY_API_KEY");
  if (!key) return fail("TAVILY_API_KEY not set. Add it in Settings or as environment variable.");
  ojson body = ojson::object();
  // The key travels inside the JSON body; the only header set here is the content type.
  body["api_key"] = *key;
  body["query"] = query;
  body["search_depth"] = deep ? "advanced" : "basic";
  body["max_results"] = 8;
  body["include_answer"] = true;
  body["include_raw_content"] = false;
  auto resp = client.send("POST", s.tavily_base + "/search", {{"Content-Type", "application/json"}}, body.dump());
  if (!resp) return fail("Tavily request failed: " + resp.error());
  if (!resp->success()) {
    auto text = resp->text();
    // The status stays in the text because the rate-limit check looks for "429" there. A body that
    // cannot be read is left empty, so the status is still reported.
    return fail(fmt::format("Tavily API error {}: {}", status_text(resp->status()), text ? *text : std::string()));
  }
  auto doc = resp->json_body();
  if (!doc) return fail(doc.error());
  std::string out = fmt::format("Search results for '{}':\n", query);
  if (doc->is_object()) {
    auto answer = doc->find("answer");
    // The type is tested before get, which would throw for a null or a number.
    if (answer != doc->end() && answer->is_string() && !answer->get<std::string>().empty())
      out += fmt::format("\n📌 AI Summary: {}\n\n", answer->get<std::string>());
    auto results = doc->find("results");
    if (results != doc->end() && results->is_array()) {
      std::size_t n = 0;
      for (const auto& r : *results) {
        // n is both the printed number and the limit: it becomes 1 for the first result, and the
        // loop ends when it reaches 9.
        if (++n > 8) break;
        double score = 0;
        if (r.is_object()) {
          auto sc = r.find("score");
          if (sc != r.end() && sc->is_number()) score = sc->get<double>();
        }
        // An entry that is not an object becomes an empty one, so it keeps its number and shows
        // the fallback texts. The score is a fraction, printed as a percentage: 0.87 gives "87%".
        json obj = r.is_object() ? r : json::object();
        out += fmt::format("{}. {} (relevance: {:.0f}%)\n   {}\n   {}\n\n", n, str_or(obj, "title", "Untitled"),
                           score * 100, str_or(obj, "url", ""), first_chars(str_or(obj, "content", "No content"), 300));
      }
    }
  }
  return out;
}

Result<std::string> search_searxng(const std::string& query, WebClient& client, const WebSettings& s) {
  std::string encoded = encode_query(query);
  for (const auto& base : searxng_instances(s)) {
    auto url = fmt::format("{}/search?q={}&format=json&categories=general&language=auto", base, encoded);
    auto resp = client.get(url, {{"User-Agent", std::string(kShortAgent)}});
    // Any trouble with one instance, from a failed request to an empty result list, moves on to
    // the next. The reasons are dropped, and only the general failure after the loop is reported.
    if (!resp || !resp->success()) continue;
    auto doc = resp->json_body();
    if (!doc || !doc->is_object()) continue;
    auto results = doc->find("results");
    // An empty list is treated like a failure, because another instance may still have results for
    // the same query.
    if (results == doc->end() || !results->is_array() || results->empty()) continue;
    std::string out = fmt::format("Search results for '{}' (via SearXNG):\n\n", query);
    std::size_t n = 0;
    for (const auto& r : *results) {
      if (++n > 8) break;
      json obj = r.is_object() ? r : json::object();
      out += fmt::format("{}. {} [{}]\n   {}\n   {}\n\n", n, str_or(obj, "title", "Untitled"), joined_engines(obj),
                         str_or(obj, "url", ""), first_chars(str_or(obj, "content", "No snippet"), 300));
    }
    return out;
  }
  return fail("All SearXNG instances unavailable or returned no results.");
}

Result<std::string> search_duckduckgo_lite(const std::string& query, WebClient& client, const WebSettings& s) {
  // The query goes as a form body, so it is percent-encoded just as in a URL; a raw "&" in it
  // would begin a new form field.
  auto resp = client.send("POST", s.duckduckgo_lite_base + "/lite/",
                          {{"User-Agent", std::string(kBrowserAgent)},
                           {"Content-Type", "application/x-www-form-urlencoded"},
                           {"Referer", s.duckduckgo_lite_base + "/"}},
                          "q=" + encode_query(query));
  if (!resp) return fail("DDG Lite request failed: " + resp.error());
  if (!resp->success()) return fail("DDG Lite returned status " + status_text(resp->status()));
  auto page = resp->text();
  if (!page) return fail(page.error());

  std::vector<ResultBlock> links;
  // Each piece starts right behind one marker and ends before the next, so the href and title
  // found are the first ones following that marker. Both quote styles are accepted, and a piece
  // without an href is skipped.
  for (std::string_view piece : split_after(*page, "result-link")) {
    std::string_view url;
    if (auto at = piece.find("href=\""); at != std::string_view::npos) {
      auto rest = piece.substr(at + 6);
      // When the closing quote is missing, find gives npos and substr takes the rest of the piece.
      url = rest.substr(0, rest.find('"'));
    } else if (auto at2 = piece.find("href='"); at2 != std::string_view::npos) {
      auto rest = piece.substr(at2 + 6);
      url = rest.substr(0, rest.find('\''));
    } else {
      continue;
    }
    // An address starting with "/" has no scheme and is not taken as a result.
    if (url.empty() || url.front() == '/') continue;
    std::string title = "Untitled";
    if (auto gt = piece.find('>'); gt != std::string_view::npos) {
      auto after = piece.substr(gt + 1);
      auto end = after.find("</a>");
      // The title ends at "</a>". Without one, at most 200 bytes are used, so a broken page cannot
      // put its whole remainder into a title.
      title = trimmed_text(end == std::string_view::npos ? cut_bytes(after, 200) : after.substr(0, end));
    }
    links.push_back({std::move(title), std::string(url), {}});
  }
  // Snippets are gathered in a pass of their own, since their marker differs from that of the
  // links.
  std::vector<std::string> snippets;
  for (std::string_view piece : split_after(*page, "result-snippet")) {
    auto gt = piece.find('>');
    if (gt == std::string_view::npos) continue;
    auto after = piece.substr(gt + 1);
    auto end = after.find("</td>");
    auto text = trimmed_text(end == std::string_view::npos ? cut_bytes(after, 500) : after.substr(0, end));
    if (!text.empty()) snippets.push_back(std::move(text));
  }
  if (links.empty()) return fail("DuckDuckGo returned no parseable results.");
  if (links.size() > 10) links.resize(10);
  // Links and snippets are paired by position. The loop stops at the shorter list, so links beyond
  // the last snippet keep an empty one.
  for (std::size_t i = 0; i < links.size() && i < snippets.size(); ++i)
    links[i].snippet = first_chars(snippets[i], 300);
  return format_listing(query, links);
}

Result<std::string> search_google(const std::string& query, WebClient& client, const WebSettings& s) {
  auto resp = client.get(fmt::format("{}/search?q={}&num=8&hl=en&gl=us", s.google_base, encode_query(query)),
                         {{"User-Agent", std::string(kBrowserAgent)},
                          {"Accept", "text/html,application/xhtml+xml"},
                          {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"}});
  if (!resp) return fail("Google search request failed: " + resp.error());
  if (!resp->success()) return fail("Google returned status " + status_text(resp->status()));
  auto page = resp->text();
  if (!page) return fail(page.error());
  // This page can arrive with a success status, so its text is checked before parsing; otherwise
  // it would be reported as a page without results.
  if (page->find("/httpservice/retry/enablejs") != std::string::npos ||
      page->find("unusual traffic") != std::string::npos)
    return fail("Google requires JavaScript or detected bot traffic.");

  std::vector<ResultBlock> blocks;
  auto pieces = split_after(*page, "<a href=\"/url?q=");
  // The limit of 8 counts pieces, not accepted results: if two of the first eight are filtered
  // out, the listing holds at most six.
  for (std::size_t i = 0; i < pieces.size() && i < 8; ++i) {
    std::string_view piece = pieces[i];
    std::string_view raw = piece.substr(0, piece.find('"'));
    raw = raw.substr(0, raw.find('&'));
    if (raw.empty() || raw.find(s.google_own_domain) != std::string_view::npos ||
        raw.find(s.video_results_path) != std::string_view::npos)
      continue;
    std::string title = "Untitled";
    // The second search starts at the heading, so the ">" found closes the h3 tag and not an
    // earlier one.
    if (auto h3 = piece.find("<h3"); h3 != std::string_view::npos) {
      if (auto gt = piece.find('>', h3); gt != std::string_view::npos) {
        auto after = piece.substr(gt + 1);
        title = trimmed_text(after.substr(0, after.find("</h3>")));
      }
    }
    std::string snippet;
    // The first 500 bytes from the span on are stripped of tags, then shortened to 300 characters.
    // A cut inside a tag does no harm, because html_to_text drops a tag that is never closed.
    if (auto span = piece.find("<span"); span != std::string_view::npos)
      snippet = first_chars(html_to_text(cut_bytes(piece.substr(span), 500)), 300);
    blocks.push_back({std::move(title), percent_decode_url(raw), std::move(snippet)});
  }
  if (blocks.empty()) return fail("Google returned no parseable results (may require JavaScript).");
  return format_listing(query, blocks);
}

}  // namespace varnel::web
