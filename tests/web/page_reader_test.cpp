#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/fake_web.hpp"
#include "web/page_reader.hpp"
#include "web_entry_call.hpp"

namespace varnel::web {
namespace {

using testing::Answer;
using testing::FakeWeb;

// A web tool called through its entry over the web folder's calls; nullopt for a name
// these tests do not call so.
std::optional<Result<std::string>> run_web_tool(std::string_view name, const json& args,
                                                const std::optional<std::string>& workspace_dir,
                                                const WebSettings& settings) {
  static constexpr std::string_view kWebTools[] = {"web_search", "image_search",  "read_url",
                                                   "browse_url", "get_db_status", "inspect_db_table"};
  if (std::find(std::begin(kWebTools), std::end(kWebTools), name) == std::end(kWebTools)) return std::nullopt;
  return call_web_entry(name, args, workspace_dir, std::make_shared<WebCalls>(settings));
}

// browse_url through its entry, as the page tests call it.
Result<std::string> browse_url_tool(std::optional<std::uint64_t> max_chars, const std::string& url,
                                    const WebSettings& settings) {
  json args{{"url", url}};
  if (max_chars) args["max_chars"] = *max_chars;
  return *run_web_tool("browse_url", args, std::nullopt, settings);
}

struct PageFixture : ::testing::Test {
  FakeWeb fake;
  WebSettings settings;
  PageFixture() {
    settings.reader_proxy_base = fake.base() + "/reader/";
    settings.searxng_instances = {fake.base() + "/sx1", fake.base() + "/sx2"};
    settings.duckduckgo_web_base = fake.base();
    unsetenv("SEARXNG_URL");
  }
  ~PageFixture() override { unsetenv("SEARXNG_URL"); }
};

TEST(PageText, InternalAddressesAndTagStripper) {
  for (const char* url :
       {"http://127.0.0.1:8080/x", "http://localhost/", "http://[::1]/", "http://10.1.2.3/", "http://192.168.0.4/",
        "http://172.20.0.1/", "http://169.254.169.254/latest", "http://user@172.16.0.1:80/", "http://[fe80::1]/",
        "http://api.localhost/", "http://0.0.0.0/"})
    EXPECT_TRUE(is_internal_url(url)) << url;
  for (const char* url : {"https://93.184.216.34/", "https://172.32.0.1/", "no scheme at all", "https://x.invalid/"})
    EXPECT_FALSE(is_internal_url(url)) << url;

  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"1 < 2 and 3 > 2", "1  2"},
      {"<p>Hello</p><p>World</p>", "Hello\nWorld"},
      {"<script>if (a<b) x='<p>';</script>Hi", "Hi"},
      {"A &amp; B", "A &amp; B"},
      {"<SCRIPT>x</SCRIPT>y", "y"},
      {"<style>p{}</style><div>  a  </div>\r\n\n<br>b", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_page_tags(c.html), c.text) << c.html;
}

TEST_F(PageFixture, ReaderProxyIsUsedWhenItAnswersEnough) {
  const std::string page = "https://x.invalid/doc?a=1";
  fake.on("GET", "/reader/*", Answer{200, "text/plain", std::string(51, 'p')});
  auto out = read_url_tool(std::nullopt, page, settings);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "📄 Content from: " + page + "\n\n" + std::string(51, 'p'));
  auto req = fake.seen("/reader/").at(0);
  EXPECT_EQ(req.target, "/reader/" + page);
  EXPECT_EQ(req.header("User-Agent"), "Varnel/1.0");
  EXPECT_EQ(req.header("Accept"), "text/plain");

  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "é";
  fake.on("GET", "/reader/*", Answer{200, "text/plain; charset=utf-8", wide});
  out = read_url_tool(std::nullopt, page, settings);
  std::string first;
  for (int i = 0; i < 15000; ++i) first += "é";
  EXPECT_EQ(*out, "📄 Content from: " + page + "\n\n" + first +
                      "...\n\n[Content truncated at 15000 chars. Total: 20000 chars]");
  out = read_url_tool(0, page, settings);
  EXPECT_EQ(*out, "📄 Content from: " + page + "\n\n...\n\n[Content truncated at 0 chars. Total: 20000 chars]");

  // 50 bytes is too little, 503 is nothing: the page itself is fetched (and here cannot be).
  for (const Answer& a :
       {Answer{200, "text/plain", std::string(50, 'p')}, Answer{503, "text/plain", std::string(99, 'p')}}) {
    fake.on("GET", "/reader/*", a);
    auto r = read_url_tool(std::nullopt, page, settings);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to fetch URL: ")) << r.error();
  }
  auto bare = read_url_tool(std::nullopt, "no-scheme", settings);
  EXPECT_TRUE(bare.error().starts_with("Failed to fetch URL: ")) << bare.error();
}

TEST_F(PageFixture, InternalPagesSkipTheProxyAndAreReadDirectly) {
  fake.on("GET", "/reader/*", Answer{200, "text/plain", std::string(500, 'p')});
  struct Case {
    std::string type;
    std::string body;
    std::string content;
  } cases[] = {
      {"text/plain; charset=utf-8", "<p>raw</p>", "<p>raw</p>"},
      {"application/json", "{\"a\":1}", "{\"a\":1}"},
      {"Text/Plain", "<p>a</p><p>b</p>", "a\nb"},
      {"application/ld+json", "<p>a</p>", "a"},
      {"text/html; charset=iso-8859-1", "<p>caf\xE9</p>", "café"},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/page", Answer{200, c.type, c.body});
    auto out = read_url_tool(std::nullopt, fake.base() + "/page", settings);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "📄 Content from: " + fake.base() + "/page\n\n" + c.content) << c.type;
  }
  EXPECT_TRUE(fake.seen("/reader/").empty()) << "a loopback page never reaches the public proxy";
  EXPECT_EQ(fake.seen("/page").at(0).header("User-Agent"),
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36");

  fake.on("GET", "/page", Answer{200, "text/html", "<p>" + std::string(16000, 'h') + "</p>"});
  auto cut = read_url_tool(std::nullopt, fake.base() + "/page", settings);
  EXPECT_TRUE(cut->ends_with(std::string(10, 'h') + "...\n[Truncated at 15000 chars]"));
  fake.on("GET", "/page", Answer{200, "text/plain", std::string(16000, 'h')});
  cut = read_url_tool(50000, fake.base() + "/page", settings);
  EXPECT_FALSE(cut->ends_with("[Truncated]")) << "50000 is capped at 30000";
  cut = read_url_tool(std::nullopt, fake.base() + "/page", settings);
  EXPECT_TRUE(cut->ends_with(std::string(10, 'h') + "...\n[Truncated]"));

  fake.on("GET", "/page", Answer{404, "text/html", "gone"});
  EXPECT_EQ(read_url_tool(std::nullopt, fake.base() + "/page", settings).error(), "URL returned HTTP 404 Not Found");
  EXPECT_EQ(browse_url_tool(std::nullopt, fake.base() + "/page", settings).error(),
            "Failed to browse " + fake.base() + "/page: URL returned HTTP 404 Not Found");
  fake.on("GET", "/page", Answer{200, "text/plain", "hi"});
  EXPECT_EQ(*browse_url_tool(std::nullopt, fake.base() + "/page", settings),
            "__BROWSE_URL__:" + fake.base() + "/page\n\n📄 Content from: " + fake.base() + "/page\n\nhi");
}

TEST_F(PageFixture, BodiesAboveTheCapFail) {
  settings.max_body_bytes = 1000;
  fake.on("GET", "/page", Answer{200, "text/plain", std::string(5000, 'b')});
  auto out = read_url_tool(std::nullopt, fake.base() + "/page", settings);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("exceeds 1000 bytes"), std::string::npos) << out.error();
}

TEST_F(PageFixture, ImageSearchSearxngThenDuckDuckGo) {
  json sx = {{"results",
              {{{"title", "Fox"},
                {"img_src", "https://i/1.png"},
                {"url", "https://p/1"},
                {"resolution", "10x10"},
                {"engines", {"bing", 7, "google"}}},
               {{"img_src", "https://i/2.png"}},
               {{"title", "Three"}}}}};
  fake.on("GET", "/sx1/search", Answer{503, "text/plain", ""});
  fake.on("GET", "/sx2/search", Answer{200, "application/json", sx.dump()});
  auto out = image_search_tool(2, "red fox & cub", settings);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "🖼️ Image search results for 'red fox & cub' (2 found):\n\n"
            "1. Fox\n   📸 Image URL: https://i/1.png\n   🔗 Source: https://p/1\n   📐 Resolution: 10x10 "
            "[bing,google]\n\n"
            "2. Untitled\n   📸 Image URL: https://i/2.png\n   🔗 Source: \n   📐 Resolution: unknown []\n\n"
            "💡 Use download_file tool with the Image URL to save to your workspace.");
  EXPECT_EQ(fake.seen("/sx2/").at(0).target,
            "/sx2/search?q=red%20fox%20%26%20cub&format=json&categories=images&language=en");
  EXPECT_EQ(
      *image_search_tool(0, "q", settings),
      "🖼️ Image search results for 'q' (0 found):\n\n💡 Use download_file tool with the Image URL to save to "
      "your workspace.");

  // SEARXNG_URL alone, failing: DuckDuckGo answers through its token.
  setenv("SEARXNG_URL", "", 1);
  fake.on("GET", "/", Answer{403, "text/html", "<a href=\"/?q=q&vqd=4-123&ia=images\">"});
  json ddg = {{"results",
               {{{"title", "D"},
                 {"image", "https://d/1.jpg"},
                 {"source", "S"},
                 {"width", 1920},
                 {"height", 1080},
                 {"thumbnail", "https://d/t.jpg"}},
                {{"width", 1920.0}, {"height", -3}}}}};
  fake.on("GET", "/i.js", Answer{200, "application/json", ddg.dump()});
  out = image_search_tool(std::nullopt, "q", settings);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            "🖼️ Image search results for 'q' (2 found):\n\n"
            "1. D\n   📸 Image URL: https://d/1.jpg\n   🔗 Source: S\n   📐 1920x1080\n   🖼️ Thumbnail: "
            "https://d/t.jpg\n\n"
            "2. Untitled\n   📸 Image URL: \n   🔗 Source: \n   📐 0x0\n   🖼️ Thumbnail: \n\n"
            "💡 Use download_file tool with the Image URL to save to your workspace.");
  auto img = fake.seen("/i.js").at(0);
  EXPECT_EQ(img.target, "/i.js?l=us-en&o=json&q=q&vqd=4-123&f=,,,,,&p=1");
  EXPECT_EQ(img.header("Referer"), fake.base() + "/");
  EXPECT_EQ(fake.seen("/sx").size(), 4u) << "the built-in instances are not asked once the variable is set";

  struct Case {
    Answer token, images;
    std::string error;
  } cases[] = {
      {{403, "text/html", "no token"}, {}, "Could not get DDG image search token."},
      {{200, "text/html", "x vqd=&y"}, {}, "Could not get DDG image search token."},
      {{200, "text/html", "vqd=1&"}, {500, "text/plain", ""}, "DDG image search returned error."},
      {{200, "text/html", "vqd=1&"}, {200, "application/json", R"({"results":{}})"}, "No image results"},
      {{200, "text/html", "vqd=1&"}, {200, "application/json", R"({"results":[]})"}, "No image results for 'q'."},
  };
  for (const auto& c : cases) {
    fake.on("GET", "/", c.token);
    fake.on("GET", "/i.js", c.images);
    EXPECT_EQ(image_search_tool(std::nullopt, "q", settings).error(), c.error);
  }
}

TEST_F(PageFixture, ToolArgumentsFollowTheDispatcherRules) {
  struct Case {
    const char* tool;
    json args;
    const char* error;
  } cases[] = {
      {"web_search", {{"query", 5}}, "Missing 'query' argument"},
      {"image_search", json::object(), "Missing 'query' argument"},
      {"read_url", {{"url", nullptr}}, "Missing 'url' argument"},
      {"browse_url", json::array(), "Missing 'url' argument"},
      {"inspect_db_table", {{"table", "t"}}, "Missing 'table_name' argument"},
  };
  for (const auto& c : cases) {
    auto out = run_web_tool(c.tool, c.args, std::nullopt, settings);
    ASSERT_TRUE(out) << c.tool;
    EXPECT_EQ(out->error(), c.error) << c.tool;
  }
  EXPECT_FALSE(run_web_tool("write_file", json::object(), std::nullopt, settings));

  // A count that is not a non-negative integer is absent; "deep" must be JSON true.
  fake.on("GET", "/page", Answer{200, "text/plain", std::string(16000, 'h')});
  for (json max : {json(-5), json(12.5), json("20000")}) {
    auto out = run_web_tool("read_url", {{"url", fake.base() + "/page"}, {"max_chars", max}}, std::nullopt, settings);
    EXPECT_TRUE(out->value().ends_with("...\n[Truncated]")) << max;
  }
  unsetenv("TAVILY_API_KEY");
  auto named =
      run_web_tool("web_search", {{"query", "q"}, {"engine", "tavily"}, {"deep", "true"}}, std::nullopt, settings);
  EXPECT_EQ(named->error(), "TAVILY_API_KEY not set. Add it in Settings or as environment variable.");
}

}  // namespace
}  // namespace varnel::web
