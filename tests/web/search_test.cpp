/*
 * Runs the search providers and their fallback chain against scripted replies, then compares the
 * returned text or error with exact strings. Each fixture test scripts an answer by method and
 * path, calls search(), and may read back the requests the fake recorded. Two pieces of shared
 * state steer the outcome: the process environment, which brings Tavily into the chain, and a
 * hand-moved clock behind the rate limits. Scripting a path again replaces its answer, while
 * recorded requests pile up through a test, so later counts are running totals.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_web.hpp"
#include "web/search.hpp"
#include "web/web_text.hpp"

namespace varnel::web {
namespace {

using testing::Answer;
using testing::FakeWeb;

// Points every provider at the fake and clears the environment the chain reads.
struct SearchFixture : ::testing::Test {
  FakeWeb fake;
  WebSettings settings;
  // Time stands still until a test adds to this value. The limits read it through a lambda at call
  // time, so a change takes effect on the next search.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  SearchRateLimits limits{[this] { return now; }};
  // Tavily and Google share both the base and the path /search, so a script tells them apart by
  // method alone: POST is Tavily, GET is Google. The SearXNG instances get their own path
  // prefixes.
  SearchFixture() {
    settings.tavily_base = fake.base();
    settings.searxng_instances = {fake.base() + "/sx1", fake.base() + "/sx2"};
    settings.duckduckgo_lite_base = fake.base();
    settings.google_base = fake.base();
    // The environment belongs to the whole process: a key exported in the shell that starts the
    // tests would otherwise put Tavily at the head of the chain.
    unsetenv("TAVILY_API_KEY");
    unsetenv("SEARXNG_URL");
  }
  // Runs even when an ASSERT leaves a test early, so a variable set there does not reach the next
  // test.
  ~SearchFixture() override {
    unsetenv("TAVILY_API_KEY");
    unsetenv("SEARXNG_URL");
  }
  // Uses the fixture's one limits object for each call, so a rate limit noted by one search still
  // holds for the next search of the same test.
  Result<std::string> search(const std::string& q, const std::optional<std::string>& provider = std::nullopt,
                             bool deep = false) {
    return web_search_with_fallback(q, provider, deep, settings, limits);
  }
};

// Links and snippets are counted separately so that a page can have fewer snippets than links. The
// titles are escaped twice: "R1 &amp;lt; x" must come out as "R1 < x".
std::string lite_page(int links, int snippets) {
  std::string page = "<html><table>";
  for (int i = 1; i <= links; ++i)
    page += "<tr><td><a class='result-link' href=\"https://r" + std::to_string(i) + ".example/\">R" +
            std::to_string(i) + " &amp;lt; x</a></td></tr>";
  for (int i = 1; i <= snippets; ++i)
    page += "<tr><td class='result-snippet'> snippet <b>" + std::to_string(i) + "</b></td></tr>";
  return page + "</table></html>";
}

TEST(WebText, QueryEncodingDecodingAndTagStripping) {
  EXPECT_EQ(encode_query("a b&c"), "a%20b%26c");
  // Unreserved characters pass through, while é is encoded byte by byte from its UTF-8 form, C3
  // A9.
  EXPECT_EQ(encode_query("Az09-._~/é"), "Az09-._~%2F%C3%A9");
  EXPECT_EQ(percent_decode_url("abc%2Fdef"), "abc/def");
  // Broken escapes stay as written: "%zz" has no hex digits and "%4" ends too soon.
  EXPECT_EQ(percent_decode_url("a%zzb%4"), "a%zzb%4");
  EXPECT_EQ(percent_decode_url("x%FFy"), "x%FFy") << "not UTF-8 once decoded: kept raw";
  // Everything from a '<' to the next '>' goes, or to the end of the text if none follows, so "1 <
  // 2 and 3 > 2" keeps only "1  2". A lone '>' is dropped too. Entities are decoded after the
  // stripping, or the "<b>" made from "&amp;lt;b&amp;gt;" would vanish as a tag. Only the tags of
  // a script are removed, not its body.
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<p>a &amp; b</p>", "a & b"},
      {"x > y", "x  y"},
      {"1 < 2 and 3 > 2", "1  2"},
      {"a<b", "a"},
      {"&amp;lt;b&amp;gt;", "<b>"},
      {"&#x27;&apos;", "&#x27;&apos;"},
      {"<script>var a = 1;</script>ok", "var a = 1;ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
  EXPECT_EQ(status_with_phrase(429), "429 Too Many Requests");
  EXPECT_EQ(status_with_phrase(599), "599 <unknown status code>");
}

TEST_F(SearchFixture, DuckDuckGoLiteScrapesLinksAndPairsSnippetsByPosition) {
  // Twelve links and one snippet test two limits at once: the list stops at ten, and results
  // without a snippet at their position keep an indented empty line.
  fake.on("POST", "/lite/", Answer{200, "text/html", lite_page(12, 1)});
  auto out = search("a b&c", "duckduckgo");
  ASSERT_TRUE(out) << out.error();
  auto req = fake.seen("/lite/").at(0);
  EXPECT_EQ(req.body, "q=a%20b%26c");
  EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.header("Referer"), fake.base() + "/");
  EXPECT_TRUE(
      out->starts_with("Search results for 'a b&c':\n\n1. R1 < x\n   https://r1.example/\n   snippet 1\n\n"
                       "2. R2 < x\n   https://r2.example/\n   \n\n"))
      << *out;
  EXPECT_NE(out->find("10. R10"), std::string::npos);
  EXPECT_EQ(out->find("11. "), std::string::npos);
  // The blank line that separates results is absent after the last one, but the indent of its
  // empty snippet stays.
  EXPECT_TRUE(out->ends_with("https://r10.example/\n   "));
}

TEST_F(SearchFixture, DuckDuckGoLitePieceRules) {
  // These fragments have no opening "<a", yet some give results, so the scraper goes by the
  // result-link text and not by whole elements. Local, protocol-relative and empty addresses are
  // refused, a double-quoted href wins over an earlier single-quoted one, a link with no '>' is
  // "Untitled", and titles are cut at 200 characters.
  struct Case {
    std::string page;
    std::string expect;  // a substring of the outcome
    bool ok;
  } cases[] = {
      {"<td class='result-snippet'>only snippets</td>", "DuckDuckGo returned no parseable results.", false},
      {"result-link href=\"/local\">x</a> result-link href=\"//cdn\">y</a> result-link href=\"\">z</a>",
       "DuckDuckGo returned no parseable results.", false},
      {"result-link href='https://apos.example/'>t</a>", "   https://apos.example/\n", true},
      {"result-link href='https://first/' href=\"https://dq/\">t</a>", "   https://dq/\n", true},
      {"result-link href=\"https://n/\"", "1. Untitled\n", true},
      {"result-link href=\"https://n/\">" + std::string(300, 'x'), "1. " + std::string(200, 'x') + "\n", true},
  };
  for (const auto& c : cases) {
    fake.on("POST", "/lite/", Answer{200, "text/html", c.page});
    auto out = search("q", "duckduckgo");
    ASSERT_EQ(out.has_value(), c.ok) << c.page;
    std::string text = out ? *out : out.error();
    EXPECT_NE(text.find(c.expect), std::string::npos) << c.page << "\n---\n" << text;
  }
  // The error names the status and not the lack of results, although this body has no links
  // either.
  fake.on("POST", "/lite/", Answer{503, "text/html", "busy"});
  EXPECT_EQ(search("q", "duckduckgo").error(), "DDG Lite returned status 503 Service Unavailable");
}

TEST_F(SearchFixture, GoogleResultsFiltersCountsAndDecodes) {
  std::string page = "<html>";
  // Links to Google's own pages and to YouTube's result pages are left out, and the numbering
  // counts only the results that are kept.
  page += "<a href=\"/url?q=https://www.google.com/x&amp;sa=U\">skip</a>";
  // The address ends at "&amp;" and is then decoded, so "abc%2Fdef&amp;sa=U" gives "abc/def". No
  // scheme is required here, unlike in the DuckDuckGo scraper.
  page += "<a href=\"/url?q=abc%2Fdef&amp;sa=U\"><h3 class=t>First &amp; one</h3><span>Snip <b>one</b></span>";
  page += "<a href=\"/url?q=https://m.youtube.com/results?x\">skip</a>";
  page += "<a href=\"/url?q=https://two.example/%zz\">no title <span>s2</span>";
  page += "<a href=\"/url?q=https://three.example/\"><h3>Three</h3>";
  page += "</html>";
  fake.on("GET", "/search", Answer{200, "text/html; charset=utf-8", page});
  auto out = search("a b&c", "google");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(fake.seen("/search").at(0).target, "/search?q=a%20b%26c&num=8&hl=en&gl=us");
  EXPECT_EQ(*out,
            "Search results for 'a b&c':\n\n1. First & one\n   abc/def\n   Snip one\n\n"
            "2. Untitled\n   https://two.example/%zz\n   s2\n\n3. Three\n   https://three.example/\n   ");

  // Skipped links use up places as well. Eight Google links fill the limit of eight, so the valid
  // ninth link is not reached and the page counts as empty.
  std::string skipped;
  for (int i = 0; i < 8; ++i) skipped += "<a href=\"/url?q=https://google.com/" + std::to_string(i) + "\">";
  skipped += "<a href=\"/url?q=https://ninth.example/\"><h3>Nine</h3>";
  fake.on("GET", "/search", Answer{200, "text/html", skipped});
  EXPECT_EQ(search("q", "google").error(), "Google returned no parseable results (may require JavaScript).");

  // This page still holds three good results, so the error shows that the bot phrase outweighs
  // them.
  fake.on("GET", "/search", Answer{200, "text/html", page + "unusual traffic"});
  EXPECT_EQ(search("q", "google").error(), "Google requires JavaScript or detected bot traffic.");
  // With both a bad status and the bot phrase, the status is what gets reported.
  fake.on("GET", "/search", Answer{429, "text/html", "unusual traffic"});
  EXPECT_EQ(search("q", "google").error(), "Google returned status 429 Too Many Requests");
}

TEST_F(SearchFixture, TavilyRequestAndListing) {
  setenv("TAVILY_API_KEY", "k-1", 1);
  // The second and third results lack fields on purpose. A score becomes a whole percentage, 0.874
  // giving 87%, the integer 1 giving 100% and a missing score 0%. The 400-character content is cut
  // to 300.
  json answer = {{"answer", "Sum"},
                 {"results",
                  {{{"title", "T1"}, {"url", "https://t1/"}, {"content", std::string(400, 'c')}, {"score", 0.874}},
                   {{"url", "https://t2/"}, {"score", 1}},
                   {{"title", "T3"}}}}};
  fake.on("POST", "/search", Answer{200, "application/json", answer.dump()});
  auto out = search("q", "tavily", true);
  ASSERT_TRUE(out) << out.error();
  auto body = json::parse(fake.seen().back().body);
  EXPECT_EQ(body["api_key"], "k-1");
  EXPECT_EQ(body["search_depth"], "advanced");
  EXPECT_EQ(body["max_results"], 8);
  EXPECT_EQ(body["include_answer"], true);
  EXPECT_EQ(body["include_raw_content"], false);
  EXPECT_EQ(*out, "Search results for 'q':\n\n📌 AI Summary: Sum\n\n1. T1 (relevance: 87%)\n   https://t1/\n   " +
                      std::string(300, 'c') + "\n\n2. Untitled (relevance: 100%)\n   https://t2/\n   No content\n\n" +
                      "3. T3 (relevance: 0%)\n   \n   No content\n\n");

  // An empty answer adds no summary line, and a reply without "results" is still a success that
  // holds just the heading.
  fake.on("POST", "/search", Answer{200, "application/json", R"({"answer":""})"});
  EXPECT_EQ(*search("q", "tavily"), "Search results for 'q':\n");
  EXPECT_EQ(json::parse(fake.seen().back().body)["search_depth"], "basic");
  fake.on("POST", "/search", Answer{401, "text/plain", "bad key"});
  EXPECT_EQ(search("q", "tavily").error(), "Tavily API error 401 Unauthorized: bad key");
  unsetenv("TAVILY_API_KEY");
  EXPECT_EQ(search("q", "tavily").error(), "TAVILY_API_KEY not set. Add it in Settings or as environment variable.");
}

TEST_F(SearchFixture, SearxngInstancesInOrderAndEnvironmentOverride) {
  // The 7 among the engines is not a string and is left out of the label, which reads
  // [google,bing].
  json two = {{"results",
               {{{"title", "S"}, {"url", "https://s/"}, {"content", "c"}, {"engines", {"google", 7, "bing"}}},
                {{"url", "https://n/"}}}}};
  // An empty result list does not settle the search, so the output comes from the second instance.
  fake.on("GET", "/sx1/search", Answer{200, "application/json", R"({"results":[]})"});
  fake.on("GET", "/sx2/search", Answer{200, "application/json", two.dump()});
  auto out = search("a b&c", "searxng");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "Search results for 'a b&c' (via SearXNG):\n\n1. S [google,bing]\n   https://s/\n   c\n\n"
            "2. Untitled []\n   https://n/\n   No snippet\n\n");
  EXPECT_EQ(fake.seen("/sx2/").at(0).target, "/sx2/search?q=a%20b%26c&format=json&categories=general&language=auto");

  // The variable replaces the configured instances instead of joining them. The count for /sx2/
  // therefore stays at the one request made above.
  setenv("SEARXNG_URL", (fake.base() + "/sx1/").c_str(), 1);
  EXPECT_EQ(search("q", "searxng").error(), "All SearXNG instances unavailable or returned no results.");
  EXPECT_EQ(fake.seen("/sx1//search").size(), 1u) << "a trailing slash is kept";
  EXPECT_EQ(fake.seen("/sx2/").size(), 1u) << "the built-in list is not tried";
}

TEST_F(SearchFixture, AutoChainOrderLabelsAndUnavailableText) {
  fake.on("POST", "/lite/", Answer{503, "text/html", ""});
  fake.on("GET", "/search", Answer{200, "text/html", "<html>nothing</html>"});
  // Without a key Tavily is not among the attempts. The doubled full stop after Google's message
  // is expected: one belongs to the message, the other to the sentence around it.
  auto out = search("a b", std::nullopt);
  EXPECT_EQ(out.error(),
            "SEARCH_UNAVAILABLE: no provider produced results for 'a b'. Attempts: searxng=All SearXNG instances "
            "unavailable or returned no results. | duckduckgo=DDG Lite returned status 503 Service Unavailable | "
            "google=Google returned no parseable results (may require JavaScript).. Do not retry the same query; use "
            "browse_url/read_url with a known URL, change the query materially, or ask the user for a source/API key.");

  fake.on("POST", "/lite/", Answer{200, "text/html", lite_page(1, 0)});
  // Provider names are matched exactly. "Google" and " google" run the automatic chain just as
  // "auto" does, which shows in the [DuckDuckGo] label that a named provider's output lacks.
  for (std::string provider : {"auto", "Google", " google", "anything"}) {
    auto r = search("q", provider);
    ASSERT_TRUE(r) << provider;
    EXPECT_TRUE(r->starts_with("[DuckDuckGo] Search results for 'q':")) << provider << *r;
  }
  // An empty key still counts as set: Tavily is tried first.
  setenv("TAVILY_API_KEY", "", 1);
  fake.on("POST", "/search", Answer{200, "application/json", R"({"results":[]})"});
  // Tavily's empty list counts as success and ends the chain, although DuckDuckGo is scripted to
  // give a result.
  EXPECT_EQ(*search("q"), "[Tavily] Search results for 'q':\n");
}

TEST_F(SearchFixture, RateLimitRestsAProviderForTwoMinutes) {
  setenv("TAVILY_API_KEY", "k", 1);
  fake.on("POST", "/search", Answer{429, "text/plain", "slow down"});
  fake.on("POST", "/lite/", Answer{200, "text/html", lite_page(1, 0)});
  // DuckDuckGo answers before Google's turn comes, so the /search counts below are Tavily's
  // requests alone.
  ASSERT_TRUE(search("q"));
  EXPECT_EQ(fake.seen("/search").size(), 1u);

  now += std::chrono::seconds(119);
  ASSERT_TRUE(search("q"));
  EXPECT_EQ(fake.seen("/search").size(), 1u) << "Tavily rests";
  EXPECT_TRUE(search("q", "tavily").error().starts_with("Tavily API error 429")) << "a named provider still runs";

  // Exactly 120 seconds after the first 429 the rest is over. The named call's own 429 a second
  // ago did not renew it. The three requests are the first search, the named call and this retry.
  now += std::chrono::seconds(1);
  ASSERT_TRUE(search("q"));
  EXPECT_EQ(fake.seen("/search").size(), 3u) << "tried again after 120 s";

  // The rest is decided by the error's text: "rate limit" with a space, in either case, or the
  // digits 429 anywhere, even inside 14290.
  struct Case {
    const char* text;
    bool rests;
  } cases[] = {{"Rate Limit exceeded", true},
               {"ratelimit", false},
               {"rate-limit", false},
               {"code 14290", true},
               {"All SearXNG instances unavailable or returned no results.", false}};
  for (const auto& c : cases) {
    SearchRateLimits l([this] { return now; });
    l.note("duckduckgo", c.text);
    EXPECT_EQ(l.available("duckduckgo"), !c.rests) << c.text;
  }
  // With no Tavily key and the other three resting, nothing is attempted, and the list of attempts
  // in the error is empty.
  SearchRateLimits all([this] { return now; });
  unsetenv("TAVILY_API_KEY");
  for (const char* p : {"searxng", "duckduckgo", "google"}) all.note(p, "429");
  auto none = web_search_with_fallback("q", std::nullopt, false, settings, all);
  EXPECT_NE(none.error().find("'. Attempts: . Do not retry the same query"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace varnel::web
