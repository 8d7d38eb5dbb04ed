// What the registry itself checks for the tools other subsystems carry out, and what it
// hands them: a recording set of services stands in for the language servers, the
// browser and the databases.
#include <gtest/gtest.h>

#include <mutex>

#include "tool_fixture.hpp"

namespace varnel::tools::test {
namespace {

struct Recorder : ToolServices {
  std::vector<std::string> calls;

  std::string lsp_tool(const std::string& ws, const std::string& tool, const json& args) override {
    calls.push_back(fmt::format("lsp {} {}", tool, args.dump()));
    (void)ws;
    return "lsp text";
  }
  ServiceResult get_db_status(const OptText& ws) override {
    calls.push_back("db_status " + ws.value_or("-"));
    return std::string("status");
  }
  ServiceResult inspect_db_table(const std::string& t, std::optional<std::uint64_t> limit, const OptText&) override {
    calls.push_back(fmt::format("table {} {}", t, limit ? std::to_string(*limit) : "-"));
    return std::string("rows");
  }
};

class Routing : public ToolTest {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ToolRegistry routed{rec};
  ToolResult run(std::string_view name, json args, bool with_ws = true) {
    return routed.call_tool_for(name, std::move(args), with_ws ? std::optional(ws) : std::nullopt, task);
  }
};

TEST_F(Routing, MediaNamesAreNotTheRegistrys) {
  // The media folder's entries answer them on the turn's table; the registry does not.
  for (const char* other : {"pdf_merge", "text_stats", "generate_image", "PDF_MERGE"})
    EXPECT_EQ(run(other, json::object()).error(), fmt::format("Custom tool '{}' not found", other));
  EXPECT_TRUE(rec->calls.empty());
}

TEST_F(Routing, LanguageServersNeedAWorkspace) {
  json args = {{"path", "a.cpp"}, {"line", 1}, {"column", 2}};
  EXPECT_EQ(run("lsp_definition", args, false).error(),
            "LSP tools require a workspace_dir (open a project folder first).");
  EXPECT_TRUE(rec->calls.empty());
  EXPECT_EQ(*run("lsp_references", args), "lsp text");
  // The stand-in answers with the language servers' own unavailable text, as a success.
  ToolRegistry plain;
  auto r = plain.call_tool_for("lsp_diagnostics", args, ws, task);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "LSP not available — no language server running for this workspace. The agent can use run_shell to "
                "compile/check for errors instead.");
}

TEST_F(Routing, PageInspectionIsNotTheRegistrys) {
  // The browser folder's entry answers it on the process table; the registry does not.
  EXPECT_EQ(run("inspect_webpage", {{"url", "http://x"}}).error(), "Custom tool 'inspect_webpage' not found");
  EXPECT_TRUE(rec->calls.empty());
}

TEST_F(Routing, DatabaseTools) {
  EXPECT_EQ(run("inspect_db_table", {{"table_name", 3}}).error(), "Missing 'table_name' argument");
  EXPECT_EQ(*run("inspect_db_table", {{"table_name", "t"}, {"limit", "5"}}), "rows");
  EXPECT_EQ(*run("inspect_db_table", {{"table_name", "t"}, {"limit", 50}}), "rows");
  EXPECT_EQ(*run("get_db_status", {{"x", 1}}, false), "status");
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"table t -", "table t 50", "db_status -"}));
}

}  // namespace
}  // namespace varnel::tools::test
