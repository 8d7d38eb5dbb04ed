// The web folder's tools as entries: supplied at their catalogue places with their
// definitions' traits, handing their arguments to the web calls, and shown on a road as
// the built-ins are (a failure marked where the road marks failures).
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/defined_tools.hpp"
#include "tools/builtin_tools.hpp"
#include "tools/tool_road.hpp"
#include "web/web_entries.hpp"
#include "web_entry_call.hpp"

namespace varnel::web {
namespace {

// Stands in for the real web calls and logs what reaches it, writing "-" for an absent value. That
// makes visible which arguments an entry passed on and which it dropped.
struct Recorder : WebCalls {
  std::vector<std::string> calls;
  Result<std::string> get_db_status(const OptText& ws) override {
    calls.push_back("db_status " + ws.value_or("-"));
    return std::string("status");
  }
  Result<std::string> inspect_db_table(const std::string& t, std::optional<std::uint64_t> limit,
                                       const OptText&) override {
    calls.push_back(fmt::format("table {} {}", t, limit ? std::to_string(*limit) : "-"));
    return std::string("rows");
  }
  // Fails on purpose: this is where the "HTTP 404" in the browse_url cases below comes from.
  Result<std::string> read_url(const std::string& url, std::optional<std::uint64_t>) override {
    calls.push_back("read " + url);
    return fail("HTTP 404");
  }
};

// Nothing of the web's may reach the backend.
class NoBackend final : public turn::ToolBackend {
 public:
  // Reports success so that a call wrongly sent here shows up twice, in the outcome's text and in
  // the list of names.
  protocol::ToolOutcome execute_tool(const std::string& name, const json&, const std::string&, const std::string&,
                                     const platform::CancelToken&) override {
    ran.push_back(name);
    return protocol::ToolOutcome::success("backend");
  }
  std::vector<std::string> ran;
};

TEST(WebEntries, DatabaseTools) {
  auto rec = std::make_shared<Recorder>();
  // The optional is dereferenced unchecked, so the name must be one of the web folder's tools.
  auto run = [&](const char* name, const json& args, bool with_ws = true) {
    return *call_web_entry(name, args, with_ws ? std::optional<std::string>("/ws") : std::nullopt, rec);
  };
  // A value of the wrong type is treated as missing, and the web call is not made.
  EXPECT_EQ(run("inspect_db_table", {{"table_name", 3}}).error(), "Missing 'table_name' argument");
  // An optional argument is handled more gently: the string "5" is dropped and the call goes ahead
  // without a limit.
  EXPECT_EQ(*run("inspect_db_table", {{"table_name", "t"}, {"limit", "5"}}), "rows");
  EXPECT_EQ(*run("inspect_db_table", {{"table_name", "t"}, {"limit", 50}}), "rows");
  // The helper turns the absent workspace into an empty string in the context, and the entry must
  // turn that back into no workspace, logged as "-".
  EXPECT_EQ(*run("get_db_status", {{"x", 1}}, false), "status");
  // Four runs leave three records, since the first was refused before its call.
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"table t -", "table t 50", "db_status -"}));
}

TEST(WebEntries, SuppliedAtTheirCataloguePlaces) {
  const auto defined = varnel::testing::defined_tool_table();
  protocol::ToolTable table(defined);
  ASSERT_TRUE(add_web_entries(table));
  // Adding the same entries a second time is refused.
  EXPECT_FALSE(add_web_entries(table));
  std::vector<std::string> order;
  for (const auto* e : defined->entries()) order.push_back(e->name);
  std::vector<std::string> names, with_handler;
  // Supplying handlers must leave the table's order, names and traits as the definitions give
  // them, because only the handler is new.
  for (const auto* e : table.entries()) {
    names.push_back(e->name);
    if (e->handler) with_handler.push_back(e->name);
    EXPECT_TRUE(e->traits == defined->find(e->name)->traits) << e->name;
  }
  EXPECT_EQ(names, order);
  std::vector<std::string> web;
  for (const auto& n : order)
    if (std::any_of(web_definitions().begin(), web_definitions().end(), [&](const auto& d) { return d.name == n; }))
      web.push_back(n);
  // Compares both ways: each web tool has a handler, and no other entry has gained one.
  EXPECT_EQ(with_handler, web);
}

// The mission's roads mark a failure as they mark a built-in's; a flow step keeps the text.
TEST(WebEntries, RunOnTheRoadByTheirEntries) {
  auto rec = std::make_shared<Recorder>();
  auto table = std::make_shared<protocol::ToolTable>(tools::builtin_tools_shared());
  ASSERT_TRUE(add_web_entries(*table, rec));
  NoBackend backend;
  tools::RoadPolicy policy;
  policy.permission_rules = false;
  // Each tool runs once on a road that marks failures and once on one that does not. The mark adds
  // "Error: " to the text of a failure only. The status is the same on both roads, and a success
  // reads the same.
  struct Case {
    bool marks;
    const char* tool;
    json args;
    protocol::ToolStatus status;
    std::string text;
  } cases[] = {
      {true, "web_search", json::object(), protocol::ToolStatus::Error, "Error: Missing 'query' argument"},
      {false, "web_search", json::object(), protocol::ToolStatus::Error, "Missing 'query' argument"},
      {true,
       "browse_url",
       {{"url", "http://x"}},
       protocol::ToolStatus::Error,
       "Error: Failed to browse http://x: HTTP 404"},
      {false, "browse_url", {{"url", "http://x"}}, protocol::ToolStatus::Error, "Failed to browse http://x: HTTP 404"},
      {true, "get_db_status", json::object(), protocol::ToolStatus::Ok, "status"},
      {false, "get_db_status", json::object(), protocol::ToolStatus::Ok, "status"},
  };
  for (const auto& c : cases) {
    const tools::Road road{table, backend, nullptr, nullptr, c.marks};
    protocol::ToolCall call;
    call.name = c.tool;
    call.args = c.args;
    auto out = tools::run_road_call(road, policy, std::move(call), protocol::ToolContext{"/ws", "t1", nullptr});
    EXPECT_EQ(out.status, c.status) << c.tool;
    EXPECT_EQ(out.text, c.text) << c.tool;
  }
  // Holds for the failed calls too: a failing entry is not tried again through the backend.
  EXPECT_TRUE(backend.ran.empty());
}

}  // namespace
}  // namespace varnel::web
