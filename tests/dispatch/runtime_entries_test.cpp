// A round's own table: run-time entries over the built-ins run through their handlers
// under the round's time limit and the mission's token, and a Control entry's name
// stays the dispatch's.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "round_fixture.hpp"
#include "tools/builtin_tools.hpp"
#include "web/web_entries.hpp"

namespace varnel::dispatch::testing {
namespace {

using protocol::ToolOutcome;

class RuntimeEntries : public RoundTest {
 protected:
  RuntimeEntries() { deps.table = table; }
  void add(const std::string& name, protocol::ToolHandler handler, protocol::ToolTraits traits = {}) {
    protocol::ToolEntry e;
    e.name = name;
    e.traits = std::move(traits);
    e.traits.kind = protocol::ToolKind::Runtime;
    e.handler = std::move(handler);
    ASSERT_TRUE(table->add(std::move(e)));
  }
  std::shared_ptr<protocol::ToolTable> table = std::make_shared<protocol::ToolTable>(tools::builtin_tools_shared());
};

TEST_F(RuntimeEntries, AHandlerRunsUnderTheRoundsLimitAndItsOutcomeIsCounted) {
  agent->limits.dispatch.other_call = std::chrono::milliseconds(1500);
  agent->limits.dispatch.cancel_grace = std::chrono::seconds(10);
  std::atomic<bool> stopped{false};
  add("rt_wait", [&](const protocol::ToolCall&, const protocol::ToolContext& ctx) {
    // Waits for its token, which the round cancels when the limit passes.
    while (!ctx.cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stopped = true;
    return ToolOutcome::success("never shown");
  });
  add("rt_fail", [](const protocol::ToolCall& c, const protocol::ToolContext& ctx) {
    return ToolOutcome::error("Error: " + c.args.value("why", std::string()) + " in " + std::string(ctx.workspace));
  });
  auto out = run({call("w", "rt_wait", json::object()), call("f", "rt_fail", {{"why", "no answer"}}),
                  call("g", "rt_fail", {{"why", "still none"}})});
  EXPECT_EQ(content(out, "w"),
            "Error: Tool 'rt_wait' timed out after 1 seconds. Try a different approach.\n\nHINT: "
            "Check file/path exists and arguments are correct.");
  EXPECT_TRUE(stopped);
  EXPECT_EQ(content(out, "f"), "Error: no answer in " + workspace.string() +
                                   "\n\nHINT: Check file/path exists and arguments are correct.");
  EXPECT_EQ(content(out, "g"),
            "Error: still none in " + workspace.string() +
                "\n\n⚠️ Tool 'rt_fail' failed 2 times. "
                "You MUST try a COMPLETELY DIFFERENT tool or approach. Do NOT call this tool again.");
  EXPECT_TRUE(tools->calls().empty());  // the backend saw none of them
}

TEST_F(RuntimeEntries, ACancelledMissionEndsARunningHandler) {
  std::atomic<bool> started{false};
  add("rt_wait", [&](const protocol::ToolCall&, const protocol::ToolContext& ctx) {
    started = true;
    while (!ctx.cancel->cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ToolOutcome::success("never shown");
  });
  std::thread canceller([&] {
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel.cancel();
  });
  auto out = run({call("w", "rt_wait", json::object()), call("n", "rt_wait", json::object())});
  canceller.join();
  EXPECT_EQ(content(out, "w"), "CANCELLED");
  EXPECT_EQ(content(out, "n"), "Not run: the mission was cancelled before this call started.");
  EXPECT_EQ(out.stop_code, RoundStop::Cancelled);
}

// The web folder's entries run on the round by their handlers with their definitions'
// traits (the search's per-query guard), and their failures read as a built-in's did.
TEST_F(RuntimeEntries, AWebEntryRunsOnTheRoundWithItsTraits) {
  struct Web final : web::WebCalls {
    Result<std::string> web_search(const std::string& q, const web::OptText&, bool) override {
      return fail("no results for " + q);
    }
    Result<std::string> get_db_status(const web::OptText&) override { return std::string("all databases up"); }
  };
  ASSERT_TRUE(web::add_web_entries(*table, std::make_shared<Web>()));
  auto out = run({call("a", "web_search", {{"query", "q"}}), call("b", "get_db_status", json::object()),
                  call("c", "web_search", {{"query", "q"}})});
  EXPECT_TRUE(content(out, "a").starts_with("Error: no results for q")) << content(out, "a");
  EXPECT_TRUE(content(out, "b").starts_with("all databases up")) << content(out, "b");
  EXPECT_TRUE(content(out, "c").starts_with("BLOCKED: this exact web_search query")) << content(out, "c");
  EXPECT_TRUE(tools->calls().empty());  // the backend saw none of them
}

// A run-time entry's own traits reach the sandbox's rules as a built-in's do: the
// security hook checks the command its traits name, and the AGENTS.md rules follow the
// text file it edits, never a media file it renders.
TEST_F(RuntimeEntries, TheSandboxRulesReadARunTimeEntrysTraits) {
  protocol::ToolTraits runs;
  runs.command_arg = "script";
  add(
      "rt_run", [](const protocol::ToolCall&, const protocol::ToolContext&) { return ToolOutcome::success("ran"); },
      runs);
  // Each writes the file its one path argument names and says so.
  auto add_writer = [this](const std::string& name, const std::string& said, const std::string& arg, bool text) {
    protocol::ToolTraits t;
    t.mutates_files = true;
    t.media_output = !text;
    t.edits_text = text;
    t.path_args = {arg};
    add(
        name,
        [said, arg](const protocol::ToolCall& c, const protocol::ToolContext&) {
          return ToolOutcome::success(said + " " + c.args.value(arg, std::string()));
        },
        t);
  };
  add_writer("rt_render", "Rendered", "output_path", false);
  add_writer("rt_note", "Noted", "path", true);
  std::filesystem::create_directories(workspace / "out");
  std::ofstream(workspace / "out" / "AGENTS.md") << "Renders stay under 1 MB.";
  write_config(R"({"features":{"agents_hierarchy_v2":true}})");

  auto out =
      run({call("s", "rt_run", {{"script", "sudo make install"}}),
           call("r", "rt_render", {{"output_path", "out/a.png"}}), call("n", "rt_note", {{"path", "out/a.md"}})});
  EXPECT_TRUE(content(out, "s").starts_with("BLOCKED: 🛑 BLOCKED: Command contains forbidden pattern 'sudo '"))
      << content(out, "s");
  EXPECT_EQ(content(out, "r"), "Rendered out/a.png");
  const std::string rules = "[AGENTS.md applicable to a.md]";
  EXPECT_TRUE(content(out, "n").starts_with("Noted out/a.md\n\n" + rules)) << content(out, "n");
  EXPECT_NE(content(out, "n").find("Renders stay under 1 MB."), std::string::npos);
}

}  // namespace
}  // namespace varnel::dispatch::testing
