// A chat turn's tool calls on the road every other loop takes: the turn's hooks run
// around them, and a write outside the workspace is refused, since nobody can be asked.
#include <fstream>

#include "chat/chat_turn_tools.hpp"
#include "chat_fixture.hpp"
#include "mission/mission_services.hpp"
#include "protocol/tool_hook.hpp"

namespace varnel::testing {
namespace {

// Decides every call of its phase alike and notes what it was told.
class ScriptedHook final : public protocol::ToolHook {
 public:
  ScriptedHook(protocol::HookPhase phase, protocol::HookDecision d) : phase_(phase), decision_(std::move(d)) {}
  protocol::HookPhase phase() const override { return phase_; }
  int priority() const override { return 100; }
  protocol::HookDecision check(const protocol::HookContext& ctx) const override {
    seen->push_back(ctx);
    return decision_;
  }
  std::shared_ptr<std::vector<protocol::HookContext>> seen = std::make_shared<std::vector<protocol::HookContext>>();

 private:
  protocol::HookPhase phase_;
  protocol::HookDecision decision_;
};

class ChatRoad : public ChatBridge {
 protected:
  void SetUp() override {
    ChatBridge::SetUp();
    std::filesystem::create_directories(ws);
  }
  protocol::ToolOutcome call(turn::TurnServices& services, const json& args) {
    return chat::run_offered_tool(services, {"write_file"}, "write_file", args, ws.string(), "conv",
                                  platform::CancelToken());
  }
  turn::TurnServices turn() { return mission::services_of(h.state())->make_turn(h.shell->events, h.db()); }
  std::filesystem::path ws = h.home.path() / "ws";
};

TEST_F(ChatRoad, TheTurnsHooksRunAroundACall) {
  auto services = turn();
  auto blocker =
      std::make_shared<ScriptedHook>(protocol::HookPhase::Before, protocol::HookDecision::block("no writes from chat"));
  services.hooks = {blocker};
  auto out = call(services, {{"path", "hooked.txt"}, {"content", "x"}});
  EXPECT_EQ(out.status, protocol::ToolStatus::Blocked);
  EXPECT_EQ(out.text, "BLOCKED: no writes from chat");
  EXPECT_FALSE(std::filesystem::exists(ws / "hooked.txt"));
  ASSERT_EQ(blocker->seen->size(), 1u);
  EXPECT_EQ(blocker->seen->at(0).tool_name, "write_file");
  EXPECT_EQ(blocker->seen->at(0).workspace, ws.string());
  EXPECT_EQ(blocker->seen->at(0).task_id, "conv");

  // An after-hook's output is what the model reads; the call itself ran.
  services.hooks = {
      std::make_shared<ScriptedHook>(protocol::HookPhase::After, protocol::HookDecision::replace_output("replaced"))};
  out = call(services, {{"path", "ran.txt"}, {"content", "x"}});
  EXPECT_EQ(out.text, "replaced");
  EXPECT_TRUE(std::filesystem::exists(ws / "ran.txt"));

  // A hook that asks for a confirmation is refused: nobody can confirm in a chat.
  services.hooks = {
      std::make_shared<ScriptedHook>(protocol::HookPhase::Before, protocol::HookDecision::confirm("sure?"))};
  out = call(services, {{"path", "asked.txt"}, {"content", "x"}});
  EXPECT_EQ(out.status, protocol::ToolStatus::Blocked);
  EXPECT_EQ(out.text, chat::needs_confirmation_text("write_file"));
  EXPECT_FALSE(std::filesystem::exists(ws / "asked.txt"));
}

TEST_F(ChatRoad, AWriteOutsideTheWorkspaceIsRefused) {
  auto services = turn();
  // Outside the workspace and the temporary folders, which the policy lets through.
  const std::filesystem::path outside = "/opt/varnel-chat-road-test/outside.txt";
  auto out = call(services, {{"path", outside.string()}, {"content", "x"}});
  EXPECT_EQ(out.status, protocol::ToolStatus::Blocked);
  EXPECT_EQ(out.text, chat::outside_workspace_text());
  EXPECT_FALSE(std::filesystem::exists(outside.parent_path()));

  out = call(services, {{"path", (ws / "inside.txt").string()}, {"content", "x"}});
  EXPECT_TRUE(out.ok()) << out.text;
  EXPECT_TRUE(std::filesystem::exists(ws / "inside.txt"));
}

}  // namespace
}  // namespace varnel::testing
