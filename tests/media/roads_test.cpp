// A media-form entry added to a turn's table at run time, as a new media tool would be:
// offered by the catalogue, refused by the project's rules and the workspace policy, and
// run by its handler, on the chat turn's road, a flow step's and the mission's round alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/run_app.hpp"
#include "catalogue/tool_catalogue.hpp"
#include "chat/chat_turn_tools.hpp"
#include "dispatch/tool_executor.hpp"
#include "flow/step_road.hpp"
#include "media/media_entries.hpp"
#include "mission/mission_services.hpp"
#include "store/db_state.hpp"
#include "support/mission_harness.hpp"
#include "tools/builtin_tools.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "sketch_render";

// Writes its output file where the road confined it.
protocol::ToolEntry sketch_entry() {
  protocol::ToolEntry e;
  e.name = kName;
  e.schema = {{"type", "function"},
              {"function",
               {{"name", kName},
                {"description", "Render a sketch."},
                {"parameters",
                 {{"type", "object"},
                  {"properties", {{"output_path", {{"type", "string"}}}}},
                  {"required", {"output_path"}}}}}}};
  e.traits.kind = protocol::ToolKind::Media;
  e.traits.media_output = true;
  e.traits.mutates_files = true;
  e.traits.path_args = {"output_path"};
  e.handler = [](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
    fs::path out = call.args.value("output_path", "");
    if (out.is_relative()) out = fs::path(ctx.workspace) / out;
    std::ofstream(out) << "drawn";
    return protocol::ToolOutcome::success("rendered " + out.filename().string());
  };
  return e;
}

class MediaRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<protocol::ToolTable>(tools::builtin_tool_table());
    ASSERT_TRUE(media::add_media_entries(*t, {}));
    ASSERT_TRUE(t->add(sketch_entry()));
    table = t;
    turn.emplace(mission::services_of(h.state())->make_turn(h.shell->events, h.db()));
    turn->tool_table = table;
    std::filesystem::create_directories(ws);
  }
  // One call on each road: the chat turn's, then a flow step's.
  std::vector<protocol::ToolOutcome> on_every_road(const json& args) {
    std::vector<protocol::ToolOutcome> out;
    out.push_back(chat::run_offered_tool(*turn, {kName}, kName, args, ws.string(), "conv", platform::CancelToken()));
    out.push_back(flow::step_road(*turn)(kName, args, ws.string(), "run-1"));
    return out;
  }
  // One call in a mission's round, over the same table and the turn's hooks.
  protocol::ToolOutcome on_mission_round(const json& args) {
    dispatch::MissionToolState state;
    dispatch::ToolExecContext ctx;
    ctx.task_id = "t1";
    ctx.workspace = ws.string();
    ctx.goal = "Draw";
    ctx.state = &state;
    dispatch::FailureCounts failures;
    dispatch::DispatchDeps deps;
    deps.tools = turn->tools;
    deps.table = table;
    deps.hooks = turn->hooks;
    protocol::ToolCall call;
    call.id = "call-" + std::to_string(++rounds);
    call.name = kName;
    call.arguments = args.dump();
    call.args = args;
    std::vector<protocol::ToolCall> calls{call};
    auto out = dispatch::execute_tool_calls(calls, *turn, ctx, platform::CancelToken(), failures, deps);
    if (out.results.empty()) return protocol::ToolOutcome::error("no result");
    return {out.results.front().status, out.results.front().text};
  }
  std::int64_t logged(const std::string& tool) {
    auto g = h.db().lock();
    auto n = g->conn().query_one("SELECT COUNT(*) FROM operation_log WHERE task_id = 't1' AND tool_name = ?1", {tool},
                                 [](const store::Row& row) { return row.i64(0); });
    return n ? *n : -1;
  }
  void rules(const std::string& text) { std::ofstream(ws / "varnel.json") << text; }
  int rounds = 0;

  MissionHarness h;
  std::shared_ptr<const protocol::ToolTable> table;
  std::optional<turn::TurnServices> turn;
  fs::path ws = h.home.path() / "ws";
};

TEST_F(MediaRoads, OfferedGatedAndRunOnEveryRoad) {
  const json offered = catalogue::get_tool_schemas(*table);
  const auto it =
      std::find_if(offered.begin(), offered.end(), [](const json& s) { return s["function"]["name"] == kName; });
  ASSERT_NE(it, offered.end());
  EXPECT_EQ(*it, table->find(kName)->schema);

  for (const auto& out : on_every_road({{"output_path", "a.png"}})) {
    EXPECT_TRUE(out.ok()) << out.text;
    EXPECT_EQ(out.text, "rendered a.png");
  }
  EXPECT_TRUE(fs::exists(ws / "a.png"));

  // Outside the workspace and the temporary folders: refused before the handler runs.
  const fs::path outside = "/opt/varnel-media-roads/b.png";
  for (const auto& out : on_every_road({{"output_path", outside.string()}})) {
    EXPECT_EQ(out.status, protocol::ToolStatus::Blocked) << out.text;
    EXPECT_NE(out.text.find("outside the workspace"), std::string::npos) << out.text;
  }
  EXPECT_FALSE(fs::exists(outside.parent_path()));

  // The project's rules name it like any tool: denied, or asking with nobody to ask.
  for (const char* rule : {"deny", "ask"}) {
    rules(std::string(R"({"permission": {")") + kName + R"(": ")" + rule + R"("}})");
    for (const auto& out : on_every_road({{"output_path", "c.png"}})) {
      EXPECT_TRUE(out.failed()) << rule << ": " << out.text;
      EXPECT_NE(out.status, protocol::ToolStatus::Error) << rule << ": " << out.text;
    }
    EXPECT_FALSE(fs::exists(ws / "c.png")) << rule;
  }
}

// The mission's round runs the same entry by its traits: run and logged as a media write,
// and refused by a rule that denies it.
TEST_F(MediaRoads, RunLoggedAndGatedInTheMissionRound) {
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'Draw', 'running', '" +
      ws.string() + "')");
  const auto ran = on_mission_round({{"output_path", "m.png"}});
  EXPECT_TRUE(ran.ok()) << ran.text;
  EXPECT_EQ(ran.text, "rendered m.png");
  EXPECT_TRUE(fs::exists(ws / "m.png"));
  EXPECT_EQ(logged(kName), 1);

  // A write outside the workspace waits for the user's approval on this road: not tried here.
  rules(std::string(R"({"permission": {")") + kName + R"(": "deny"}})");
  const auto denied = on_mission_round({{"output_path", "d.png"}});
  EXPECT_TRUE(denied.failed()) << denied.text;
  EXPECT_FALSE(fs::exists(ws / "d.png"));
  EXPECT_EQ(logged(kName), 1);
}

}  // namespace
}  // namespace varnel::testing
