// The registry's road from a name to a handler: built-in entries, run-time entries a
// caller adds, and the names no entry has.
#include <gtest/gtest.h>

#include "tool_fixture.hpp"

namespace varnel::tools::test {
namespace {

using protocol::ToolOutcome;

class EntriesTest : public ToolTest {};

TEST_F(EntriesTest, RuntimeEntryRunsThroughItsHandler) {
  protocol::ToolEntry e;
  e.name = "echo_back";
  e.traits.kind = protocol::ToolKind::Runtime;
  e.traits.read_only = true;
  e.handler = [](const protocol::ToolCall& call, const protocol::ToolContext& ctx) {
    if (call.args.value("fail", false)) return ToolOutcome::error("no: " + std::string(ctx.task_id));
    return ToolOutcome::success(call.args.value("say", std::string()) + "@" + std::string(ctx.workspace));
  };
  ASSERT_TRUE(reg.add(e));
  EXPECT_EQ(ok("echo_back", {{"say", "hi"}}), "hi@" + ws);
  EXPECT_EQ(err("echo_back", {{"fail", true}}), "no: " + task);

  protocol::ToolCall call{"c1", "echo_back", "{}", json{{"say", "typed"}}};
  auto out = reg.run(call, protocol::ToolContext{});
  EXPECT_EQ(out.status, protocol::ToolStatus::Ok);
  EXPECT_EQ(out.text, "typed@");
}

TEST_F(EntriesTest, NoEntryShadowsAnother) {
  protocol::ToolEntry e;
  e.name = "read_file";
  e.handler = [](const protocol::ToolCall&, const protocol::ToolContext&) { return ToolOutcome::success("shadow"); };
  EXPECT_FALSE(reg.add(e));
  e.name = "use_skill";
  EXPECT_FALSE(reg.add(e));
  put(wsdir.path() / "a.txt", "one\n");
  EXPECT_NE(ok("read_file", {{"path", "a.txt"}}).find("one"), std::string::npos);
}

TEST_F(EntriesTest, NamesWithoutHandlerGoToTheCustomTools) {
  EXPECT_EQ(err("no_such_tool", json::object()), "Custom tool 'no_such_tool' not found");
  // A Control entry is the dispatch's to run; here it is asked of the plugins like any name.
  EXPECT_EQ(err("task_complete", json::object()), "Custom tool 'task_complete' not found");
}

TEST_F(EntriesTest, RuntimeEntriesCarryTheirKind) {
  const auto* skill = reg.table().find("use_skill");
  ASSERT_NE(skill, nullptr);
  EXPECT_EQ(skill->traits.kind, protocol::ToolKind::Runtime);
  // The media and generation tools are the media folder's entries, not the registry's.
  for (const char* name : {"generate_image", "generate_video", "pdf_merge"}) EXPECT_EQ(reg.table().find(name), nullptr);
}

TEST_F(EntriesTest, BuiltinErrorsAreErrorOutcomes) {
  protocol::ToolCall call{"c2", "read_file", "{}", json::object()};
  auto out = reg.run(call, protocol::ToolContext{ws, task, nullptr});
  EXPECT_EQ(out.status, protocol::ToolStatus::Error);
  EXPECT_EQ(out.text, "Missing 'path' argument");
}

}  // namespace
}  // namespace varnel::tools::test
