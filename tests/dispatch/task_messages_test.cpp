// A task message has one door, mission::save_task_message: a round's note and a loop's
// message are stored alike, each announced as its caller's readers expect.
#include <gtest/gtest.h>

#include "mission/task_ops.hpp"
#include "round_fixture.hpp"

namespace varnel::dispatch::testing {
namespace {

TEST_F(RoundTest, ARoundsNoteAndALoopsMessageShareTheDoorEachWithItsNews) {
  agent->run_id = "run-7";
  struct Case {
    const char* role;
    const char* text;
    std::optional<mission::MessageNews> news;  // none: the default
    ojson update;
  };
  const std::vector<Case> cases{
      {"system", "Agent working", std::nullopt, ojson{{"task_id", "t1"}, {"status", "message"}, {"run_id", "run-7"}}},
      {"Orchestrator", "📂 Workspace", mission::MessageNews::Changed,
       ojson{{"task_id", "t1"}, {"status", "message"}, {"run_id", "run-7"}}},
      {"Permission", "🔐 Asking approval for: run_shell …", mission::MessageNews::Progress,
       ojson{{"task_id", "t1"},
             {"step_id", nullptr},
             {"status", "running"},
             {"message", "🔐 Asking approval for: run_shell …"},
             {"result", nullptr},
             {"run_id", "run-7"}}},
  };
  std::vector<std::pair<std::string, std::string>> stored;
  for (const auto& c : cases) {
    if (c.news)
      mission::save_task_message(*agent, "t1", c.role, c.text, std::nullopt, *c.news);
    else
      mission::save_task_message(*agent, "t1", c.role, c.text);
    stored.emplace_back(c.role, c.text);
  }
  EXPECT_EQ(messages(), stored);
  const auto updates = events_named("task-update");
  ASSERT_EQ(updates.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(updates[i].dump(), cases[i].update.dump()) << cases[i].role;
}

// A task the store does not know keeps no message and announces none.
TEST_F(RoundTest, NoConversationNoMessage) {
  mission::save_task_message(*agent, "t9", "system", "lost", std::nullopt, mission::MessageNews::Progress);
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(events_named("task-update").empty());
}

}  // namespace
}  // namespace varnel::dispatch::testing
