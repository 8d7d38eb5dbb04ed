// fetch_api_response and custom HTTP tools against a loopback server, with a real
// per-user chats.db holding the custom tool rows.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_web.hpp"
#include "store/sqlite.hpp"
#include "support/temp_home.hpp"
#include "tools/tool_registry.hpp"
#include "web/api_fetch.hpp"
#include "web/custom_http.hpp"
#include "web/web_services.hpp"
#include "web_entry_call.hpp"

namespace varnel::web {
namespace {

using testing::Answer;
using testing::FakeWeb;
namespace fs = std::filesystem;

// Returns what follows the marker, whose length is 17: two line breaks, the 14 characters of
// "Response Body:" and one more line break. A result without the marker gives an empty text, just
// as an empty body does.
std::string body_of(const std::string& result) {
  auto at = result.find("\n\nResponse Body:\n");
  return at == std::string::npos ? std::string() : result.substr(at + 17);
}

// Each test gets its own home folder, loopback server and registry. Tests register answers on the
// server, write custom tool rows if they need them, then call tools by name and look at both the
// returned text and the requests the server saw.
class ApiTools : public ::testing::Test {
 protected:
  varnel::testing::TempHome home;
  FakeWeb web;
  tools::ToolRegistry reg{std::make_shared<WebToolServices>()};

  // The web folder's tools through their entries, any other name through the registry.
  Result<std::string> call(const std::string& name, json args) {
    // An empty result means the name is not one of the web entries, and the registry then gets its
    // turn. The arguments are copied here and moved only in the next line, because both may need
    // them.
    if (auto r = call_web_entry(name, args, std::nullopt, std::make_shared<WebCalls>())) return std::move(*r);
    return reg.call_tool_for(name, std::move(args), std::nullopt, std::nullopt);
  }
  // For calls that must succeed. A failure is recorded but does not stop the test; the caller goes
  // on with an empty text.
  std::string fetch(json args) {
    auto r = call("fetch_api_response", std::move(args));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
  }
  // Creates the table and runs the given SQL after it in one batch. The table is created without a
  // check for an existing one, so a test calls this once and opens the database itself for later
  // changes. A failed assertion leaves only this helper, not the test.
  void custom_tools(const std::string& rows) {
    fs::create_directories(home.data_dir());
    auto db = store::Connection::open((home.data_dir() / "chats.db").string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->execute_batch(
        "CREATE TABLE custom_tools (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, description TEXT NOT NULL, "
        "method TEXT NOT NULL DEFAULT 'GET', url TEXT NOT NULL, headers_json TEXT DEFAULT '{}', body_template TEXT "
        "DEFAULT '', response_jpath TEXT DEFAULT '', params_schema TEXT NOT NULL DEFAULT '');" +
        rows));
  }
};

TEST_F(ApiTools, MethodsAndRequestBodies) {
  // Every route answers with the name of its own method, so the body of a result tells which
  // method was really sent.
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) web.on(m, "/api", Answer{200, "text/plain", m});
  struct Case {
    const char* given;
    const char* sent;
  } cases[] = {{"patch", "GET"}, {"HEAD", "GET"}, {"options", "GET"},  {"", "GET"},
               {"post", "POST"}, {"Put", "PUT"},  {"delete", "DELETE"}};
  // These seven requests take the places 0 to 6 in the server's list. Case does not matter for the
  // accepted methods, while "patch", "HEAD", "options" and the empty text all go out as GET,
  // although the server would have answered PATCH.
  for (const auto& c : cases) {
    std::string r = fetch({{"url", web.base() + "/api"}, {"method", c.given}});
    EXPECT_EQ(body_of(r), c.sent) << c.given;
  }
  fetch({{"url", web.base() + "/api"}, {"method", "post"}, {"body", R"({"b":1,"a":2})"}});
  fetch({{"url", web.base() + "/api"}, {"method", "post"}, {"body", "name=x"}});
  fetch({{"url", web.base() + "/api"}, {"method", "post"}, {"body", ""}});
  fetch({{"url", web.base() + "/api"}, {"body", R"([1])"}});
  auto seen = web.seen("/api");
  // Seven from the table and the four above, which makes the places 7 to 10 below those of the
  // four bodies in the order they were sent.
  ASSERT_EQ(seen.size(), 11u);
  // A body that is JSON is parsed and written again: the keys come out sorted, and a JSON
  // Content-Type is added. The plain "name=x" goes out untouched and gets no such header.
  EXPECT_EQ(seen[7].body, R"({"a":2,"b":1})");
  EXPECT_EQ(seen[7].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[8].body, "name=x");
  EXPECT_EQ(seen[8].header("Content-Type"), "");
  EXPECT_EQ(seen[9].body, "");
  // A body goes out with GET as well.
  EXPECT_EQ(seen[10].method, "GET");
  EXPECT_EQ(seen[10].header("Content-Length"), "3");
}

TEST_F(ApiTools, ResponseShapes) {
  // Five items with four tags each, so that both the outer list and the lists inside it are long
  // enough to be thinned.
  std::string five = "[";
  for (int i = 0; i < 5; ++i)
    five += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"tags":[1,2,3,4]})";
  five += "]";
  web.on("GET", "/five", Answer{200, "application/json", five});
  web.on("GET", "/missing", Answer{404, "text/html", "<html><body><h1>Gone</h1></body></html>"});
  // Just at and just over 8 KB. The 8192 bytes are cut to 1000 characters with their total length
  // told, the 8193 to 2000 with the advice to narrow the request down.
  web.on("GET", "/small", Answer{200, "text/plain", std::string(8192, 'a')});
  web.on("GET", "/large", Answer{200, "text/plain", std::string(8193, 'a')});
  std::string big = "[";
  while (big.size() < 9000) big += R"({"k":"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},)";
  big += R"({"k":1}])";
  web.on("GET", "/bigarray", Answer{200, "application/json", big});
  web.on("GET", "/bigobject", Answer{200, "application/json", R"({"list":)" + big + R"(,"n":3,"s":"x"})"});
  // Claims to be JSON but is not. It cannot be outlined, so what comes back is its first 2000
  // characters with the tags still in them.
  std::string html(20000, 'h');
  html.replace(0, 6, "<html>");
  web.on("GET", "/fakejson", Answer{200, "application/json", html});
  // 3 + 1990 + 4 = 1997 characters, just short of the 2000 kept from unreadable JSON, so it must
  // come back whole. As it claims to be JSON, its tags stay too, unlike those of the 404 page
  // served as text/html.
  web.on("GET", "/shorthtml", Answer{200, "application/json", "<p>" + std::string(1990, 'x') + "</p>"});

  std::string r = fetch({{"url", web.base() + "/five"}});
  EXPECT_TRUE(r.starts_with("HTTP Status: 200 OK\n\nResponse Headers:\n{")) << r;
  EXPECT_NE(r.find("\"content-type\": \"application/json\""), std::string::npos) << r;
  json thinned = json::parse(body_of(r));
  // The first two items and a note in place of the rest: 5 - 2 = 3 left out. The same happens one
  // level down, where four tags become two and a note about the other 2.
  ASSERT_EQ(thinned.size(), 3u);
  EXPECT_EQ(thinned[2], "[+3 more items truncated for token efficiency]");
  EXPECT_EQ(thinned[0]["tags"], json::parse(R"([1,2,"[+2 more items truncated for token efficiency]"])"));
  EXPECT_NE(body_of(r).find("\n  {\n    \"id\": 0,"), std::string::npos) << "two-space indentation";

  r = fetch({{"url", web.base() + "/missing"}});
  EXPECT_TRUE(r.starts_with("HTTP Status: 404 Not Found\n")) << r;
  EXPECT_EQ(body_of(r), "Gone");

  EXPECT_EQ(body_of(fetch({{"url", web.base() + "/small"}})),
            std::string(1000, 'a') + "...\n\n[HTML text content truncated to 1000 characters. Total length: 8192]");
  EXPECT_EQ(
      body_of(fetch({{"url", web.base() + "/large"}})),
      std::string(2000, 'a') +
          "...\n\n[Truncated. Response exceeds 8KB limit. Use specific parameters/filters to narrow down output.]");

  // JSON over the limit is not cut, which would leave it unreadable, but replaced by an outline of
  // its types that still parses. An array is described by what it holds, an object by the type of
  // each key.
  json outline = json::parse(body_of(fetch({{"url", web.base() + "/bigarray"}})));
  EXPECT_EQ(outline["hierarchy"], "Array<Object>");
  EXPECT_EQ(outline["__API_RESPONSE_STATUS__"], "Truncated due to 8KB size limit");
  outline = json::parse(body_of(fetch({{"url", web.base() + "/bigobject"}})));
  EXPECT_EQ(outline["hierarchy"], json::parse(R"({"list":"Array","n":"Number","s":"String"})"));

  EXPECT_EQ(
      body_of(fetch({{"url", web.base() + "/fakejson"}})),
      html.substr(0, 2000) +
          "...\n\n[Truncated. Response exceeds 8KB limit. Use specific parameters/filters to narrow down output.]");
  EXPECT_EQ(body_of(fetch({{"url", web.base() + "/shorthtml"}})), "<p>" + std::string(1990, 'x') + "</p>");
}

TEST_F(ApiTools, FetchFailures) {
  EXPECT_EQ(call("fetch_api_response", {{"method", "GET"}}).error(), "Missing 'url' argument");
  // Nothing is expected to listen on port 1, so no response arrives at all. Only that is an error;
  // an answer such as the 404 in the test above is an ordinary result.
  auto r = call("fetch_api_response", {{"url", "http://127.0.0.1:1/x"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("HTTP request failed: ")) << r.error();
}

// Every placeholder is filled by the rules of the place it stands in. In the URL "7/../admin"
// becomes 7%2F..%2Fadmin and stays one path segment, and the & and = of the query value are
// encoded, so they cannot add a parameter. In the JSON body the quotes are escaped.
TEST_F(ApiTools, CustomToolFillsValuesAsData) {
  web.on("POST", "/items/*", Answer{200, "application/json", R"({"ok":true})"});
  custom_tools(
      "INSERT INTO custom_tools (name, description, method, url, headers_json, body_template) VALUES ('find', 'd', "
      "'post', '" +
      web.base() +
      "/items/{{id}}?q={{query}}', '{\"X-Key\": \"{{key}}\", \"X-Num\": 5}', "
      "'{\"q\": \"{{query}}\", \"n\": {{n}}}');");
  auto r = call("find", {{"id", "7/../admin"}, {"query", "red \"shoes\"&x=1"}, {"key", "k\"1"}, {"n", 3}});
  ASSERT_TRUE(r) << r.error();
  // The method is shown as the row spells it, "post", although the request matched the route for
  // POST.
  EXPECT_EQ(*r,
            "HTTP post " + web.base() + "/items/7%2F..%2Fadmin?q=red%20%22shoes%22%26x%3D1 → 200 OK\n{\"ok\":true}");
  auto seen = web.seen("/items/");
  ASSERT_EQ(seen.size(), 1u);
  // Compared after parsing, so that n has to be the number 3: its placeholder stands without
  // quotes in the template, while the one for q stands within them.
  EXPECT_EQ(json::parse(seen[0].body), json::parse(R"({"q":"red \"shoes\"&x=1","n":3})"));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Key"), "k\"1");
  // The 5 in the row's headers is a number and not a text, and such a header is left out of the
  // request.
  EXPECT_EQ(seen[0].header("X-Num"), "");
}

// A line break in a header would end it and start one of the caller's choosing.
TEST_F(ApiTools, CustomToolRefusesLineBreaksInHeaders) {
  web.on("GET", "/h", Answer{200, "text/plain", "reached"});
  // Two tools to cover both places: the first fills a header's value from the caller, the second
  // its name.
  custom_tools(
      "INSERT INTO custom_tools (name, description, url, headers_json) VALUES "
      "('hv', 'd', '" +
      web.base() +
      "/h', '{\"X-Key\": \"{{key}}\"}'), "
      "('hn', 'd', '" +
      web.base() + "/h', '{\"{{name}}\": \"v\"}');");
  const std::string refusal = "': header names and values may not hold CR, LF or NUL characters";
  // All three line break forms and a NUL. The last needs its length, 12, because the literal would
  // otherwise end after the "k".
  for (const std::string& bad : std::vector<std::string>{"k\r\nX-Admin: 1", "k\nX-Admin: 1", "k\rX-Admin: 1",
                                                         std::string("k\0X-Admin: 1", 12)}) {
    auto v = call("hv", {{"key", bad}});
    ASSERT_FALSE(v) << *v;
    EXPECT_EQ(v.error(), "HTTP request failed: invalid header 'X-Key" + refusal);
    auto n = call("hn", {{"name", "X-A" + bad}});
    ASSERT_FALSE(n) << *n;
    // Here the refused text is the name itself, so the message shows it escaped: after "X-Ak"
    // comes a backslash and not a raw control character.
    EXPECT_TRUE(n.error().starts_with("HTTP request failed: invalid header 'X-Ak\\")) << n.error();
    EXPECT_TRUE(n.error().ends_with(refusal)) << n.error();
  }
  // No route is given, so this covers every request: the refusal must come before anything is
  // sent.
  EXPECT_TRUE(web.seen().empty()) << "a request went out";
  // The same tool with a harmless value, to show that the refusals above were due to the value and
  // not to the row.
  auto fine = call("hv", {{"key", "k1"}});
  ASSERT_TRUE(fine) << fine.error();
  EXPECT_EQ(web.seen("/h").at(0).header("X-Key"), "k1");
}

TEST_F(ApiTools, CustomToolMethodsBodiesAndCuts) {
  // One byte over the 4000 that a custom tool's result keeps, so the cut and the note with the
  // full size must both appear. The 3000 bytes below stay whole.
  web.on("GET", "/g", Answer{500, "text/plain", std::string(4001, 'z')});
  web.on("POST", "/p", Answer{200, "text/plain", std::string(3000, 'z')});
  custom_tools(
      "INSERT INTO custom_tools (name, description, method, url, body_template) VALUES "
      "('g', 'd', 'get', '" +
      web.base() +
      "/g', 'not sent'), "
      "('h', 'd', 'HEAD', '" +
      web.base() +
      "/g', '{}'), "
      "('p', 'd', 'post', '" +
      web.base() +
      "/p', ''); "
      "INSERT INTO custom_tools (name, description, url, headers_json) VALUES ('nullhdr', 'd', '" +
      web.base() + "/g', NULL);");
  auto g = call("g", json::object());
  ASSERT_TRUE(g) << g.error();
  // A 500 from the server is still a result and not an error: the caller gets the status line and
  // the body.
  EXPECT_EQ(*g, "HTTP get " + web.base() + "/g → 500 Internal Server Error\n" + std::string(4000, 'z') +
                    "\n...truncated (4001 bytes total)");
  ASSERT_TRUE(call("h", json::object()));
  auto p = call("p", json::object());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "HTTP post " + web.base() + "/p → 200 OK\n" + std::string(3000, 'z'));
  auto seen = web.seen();
  ASSERT_EQ(seen.size(), 3u);
  // The server saw g, h and p in this order. The template "not sent" of g leaves no
  // Content-Length. HEAD is not an accepted method, so h goes out as GET, and its template {}
  // brings a JSON Content-Type with it.
  EXPECT_EQ(seen[0].header("Content-Length"), "");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[2].body, "");
  // A row whose headers are NULL gives the same answer as a name that has no row. The column
  // default '{}' does not help, as the row sets NULL itself.
  EXPECT_EQ(call("nullhdr", json::object()).error(), "Custom tool 'nullhdr' not found");
  EXPECT_EQ(call("nothing", json::object()).error(), "Custom tool 'nothing' not found");
}

TEST_F(ApiTools, CustomToolEntriesFollowTheRows) {
  web.on("GET", "/a", Answer{200, "text/plain", "a"});
  web.on("GET", "/b", Answer{200, "text/plain", "b"});
  custom_tools("INSERT INTO custom_tools (name, description, url) VALUES ('t', 'd', '" + web.base() + "/a');");
  ASSERT_TRUE(call("t", json::object()));
  // A second connection to the same file, opened after the first call, so the changes come from
  // outside the registry.
  auto db = store::Connection::open((home.data_dir() / "chats.db").string());
  ASSERT_TRUE(db) << db.error();
  // A row changed, added or removed after a call is what the next call sees.
  ASSERT_TRUE(db->execute_batch("UPDATE custom_tools SET url = '" + web.base() +
                                "/b' WHERE name = 't';"
                                "INSERT INTO custom_tools (name, description, url) VALUES ('u', 'd', '" +
                                web.base() + "/a');"));
  // The URL is the new one. The method reads GET in capitals because the row names none and takes
  // the column's default.
  EXPECT_EQ(call("t", json::object()).value(), "HTTP GET " + web.base() + "/b → 200 OK\nb");
  EXPECT_TRUE(call("u", json::object()));
  ASSERT_TRUE(db->execute_batch("DELETE FROM custom_tools WHERE name = 't';"));
  EXPECT_EQ(call("t", json::object()).error(), "Custom tool 't' not found");
}

// The name exists twice, as a row and as a plugin file. Only the plugin may run: its shell command
// prints "plugin" with the line break that echo adds, and the server must not have been asked for
// /x.
TEST_F(ApiTools, PluginWinsOverCustomToolOfTheSameName) {
  custom_tools("INSERT INTO custom_tools (name, description, url) VALUES ('same', 'd', '" + web.base() + "/x');");
  fs::create_directories(home.data_dir() / "plugins");
  std::ofstream(home.data_dir() / "plugins" / "same.json")
      << R"({"function":{"name":"same"},"execution":{"type":"shell","command":"echo plugin"}})";
  auto r = call("same", json::object());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "plugin\n");
  EXPECT_TRUE(web.seen().empty());
}

TEST(ApiToolsText, HeaderMapEscapes) {
  // Names are lower-cased and quotes in values escaped. The letter after "caf" is two bytes in
  // UTF-8, and each is shown as its own \x pair.
  EXPECT_EQ(headers_debug_map({{"Content-Type", "a\"b"}, {"X", "caf\xC3\xA9"}}),
            "{\"content-type\": \"a\\\"b\", \"x\": \"caf\\xc3\\xa9\"}");
}

}  // namespace
}  // namespace varnel::web
