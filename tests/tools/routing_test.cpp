// What the registry itself checks for the tools other subsystems carry out, and what it
// hands them: a recording set of services stands in for the language servers, the
// browser and the databases.
#include <gtest/gtest.h>

#include <mutex>

#include "lsp/entries.hpp"
#include "tool_fixture.hpp"

namespace varnel::tools::test {
namespace {

// The language servers' runs as the registry's entries (src/lsp) make them.
struct Recorder : WithoutWeb {
  std::vector<std::string> calls;
};

class Routing : public ToolTest {
 protected:
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  ToolRegistry routed{rec};
  ToolResult run(std::string_view name, json args, bool with_ws = true) {
    return routed.call_tool_for(name, std::move(args), with_ws ? std::optional(ws) : std::nullopt, task);
  }
  // A language-server tool through the entries src/lsp gives a registry, over a recording run.
  ToolResult run_lsp(std::string_view name, const json& args, bool with_ws) {
    for (const auto& e : lsp::lsp_entries([this](const std::string&, const std::string&tool, const json&a) {
           rec->calls.push_back(fmt::format("lsp {} {}", tool, a.dump()));
           return std::string("lsp text");
         })) {
      if (e.name != name) continue;
      protocol::ToolCall call;
      call.name = std::string(name);
      call.args = args;
      auto out =
          e.handler(call, protocol::ToolContext{with_ws ? std::string_view(ws) : std::string_view(), task, nullptr});
      if (out.ok()) return std::move(out.text);
      return fail(std::move(out.text));
    }
    return fail("no such entry");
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
  EXPECT_EQ(run_lsp("lsp_definition", args, false).error(),
            "LSP tools require a workspace_dir (open a project folder first).");
  EXPECT_TRUE(rec->calls.empty());
  EXPECT_EQ(*run_lsp("lsp_references", args, true), "lsp text");
  // The registry itself answers without a workspace so too.
  EXPECT_EQ(run("lsp_definition", args, false).error(),
            "LSP tools require a workspace_dir (open a project folder first).");
  // The stand-in answers with the language servers' own unavailable text, as a success.
  ToolRegistry plain;
  auto r = plain.call_tool_for("lsp_diagnostics", args, ws, task);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "LSP not available — no language server running for this workspace. The agent can use run_shell to "
            "compile/check for errors instead.");
}

TEST_F(Routing, PageInspectionIsNotTheRegistrys) {
  // The browser folder's entry answers it on the process table; the registry does not.
  EXPECT_EQ(run("inspect_webpage", {{"url", "http://x"}}).error(), "Custom tool 'inspect_webpage' not found");
  EXPECT_TRUE(rec->calls.empty());
}

// Without the web folder the registry answers its tools with the stand-in.
TEST_F(Routing, WebToolsWithoutTheWebFolder) {
  for (const char* name : {"web_search", "inspect_db_table", "get_db_status", "browse_url"})
    EXPECT_EQ(run(name, {{"query", "q"}, {"table_name", "t"}, {"url", "http://x"}}).error(),
              fmt::format("{} is not available in this build.", name));
}

}  // namespace
}  // namespace varnel::tools::test
