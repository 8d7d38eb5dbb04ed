/*
 * Drives the mission commands through the dispatcher and checks the task row, the conversation
 * messages and the emitted events they leave behind. The turns themselves are replaced by small
 * hooks that count, block or record which route was taken, so the tests cover the choice of route
 * and mode and not the work of a turn. Turns run apart from the caller, so a test waits for an
 * event or for idle before it reads their results.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "mission/turn_spawner.hpp"
#include "mission_fixture.hpp"
#include "store/sqlite.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::mission;
using namespace std::chrono_literals;

// Installs one hook per route a turn can take. `loops` and `block` are atomic because the test
// touches them while a turn may be running; `last_route` is a plain string, which the tests read
// only after wait_idle().
class MissionCommands : public varnel::testing::MissionTest {
 public:
  std::atomic<int> loops{0};
  std::atomic<bool> block{false};
  std::string last_route;
  MissionCommands() {
    // Stays in the loop while `block` is set and leaves early on cancellation, so a test can hold
    // a mission in its running state. The default outcome returned otherwise is stored as
    // "completed".
    services->on.run_mission_loop = [this](turn::TurnServices&, const std::string&, const std::optional<std::string>&,
                                           const Images&, const platform::CancelToken& t) -> protocol::TurnOutcome {
      ++loops;
      while (block && !t.cancelled()) platform::sleep_for(5ms, t);
      if (t.cancelled()) return protocol::TurnOutcome::cancel();
      return {};
    };
    services->on.continue_mission_followup = [this](turn::TurnServices&, const std::string&, const std::string& m,
                                                    const std::string&, const platform::CancelToken&, const Images&) {
      last_route = "followup:" + m;
      return Status{};
    };
    services->on.resume_pending_steps = [this](turn::TurnServices&, const std::string&, const std::string&,
                                               const std::string& m, const platform::CancelToken&) {
      last_route = "pending:" + m;
      return Status{};
    };
    services->on.run_chat_turn = [this](turn::TurnServices&, const std::string& conv, const std::optional<std::string>&,
                                        const Images&, const platform::CancelToken&) -> Result<std::string> {
      last_route = "chat:" + conv;
      return std::string("reply");
    };
  }
};

// With a null mode the goal's wording decides: "review this design" gives ask, but adding "fix it"
// gives agent. A given mode is matched without regard to case, and "chat" is stored as agent, as
// is a blank mode with an empty goal.
TEST_F(MissionCommands, StartSettlesTheModeAndRunsTheLoop) {
  struct Case {
    const char* goal;
    json mode;
    const char* stored;
  } cases[] = {{"review this design", nullptr, "ask"},
               {"review this and fix it", nullptr, "agent"},
               {"", "   ", "agent"},
               {"g", "ASK", "ask"},
               {"g", "chat", "agent"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    task(id, c.goal);
    auto r = dispatcher.call("start_mission", {{"taskId", id}, {"interactionMode", c.mode}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["message"], "Mission Started");
    // Each mission sends two mission-status events, one at its start and one at its end, so the
    // n-th mission's last one is number 2n: 2 for the first row, 10 for the fifth. Its run id must
    // match the one the start returned.
    EXPECT_EQ(wait_event("mission-status", 2 * n)["run_id"], (*r)["run_id"]);
    wait_idle();
    EXPECT_EQ(
        text("SELECT interaction_mode || '/' || status || '/' || last_turn_outcome FROM tasks WHERE id = '" + id + "'"),
        std::string(c.stored) + "/idle/completed");
  }
  // A mode that is not a string is refused; t1 exists from the first row, so the task is not the
  // reason.
  EXPECT_FALSE(dispatcher.call("start_mission", {{"taskId", "t1"}, {"mode", 3}}));
}

// Starting still succeeds because the missing hook only matters once the turn runs. The failure
// then arrives as the second status event and as a system message in the conversation.
TEST_F(MissionCommands, StartWithoutALoopFailsTheTurnAndNotesIt) {
  services->on.run_mission_loop = nullptr;
  task("t");
  ASSERT_TRUE(dispatcher.call("start_mission", {{"taskId", "t"}}));
  EXPECT_EQ(wait_event("mission-status", 2)["status"], "failed");
  wait_idle();
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c-t' AND role = 'system' AND content LIKE "
                  "'❌ Mission failed: %'"),
            1);
}

TEST_F(MissionCommands, CancelWhileRunningStopsTheRunAndInvitesACorrection) {
  // Set before the start, or the turn could finish before the cancel reaches it.
  block = true;
  task("t");
  auto started = dispatcher.call("start_mission", {{"taskId", "t"}});
  ASSERT_TRUE(started);
  // Waits until the loop has been entered, so the cancel hits a running turn and not one still
  // being set up.
  ASSERT_TRUE(varnel::testing::eventually([&] { return loops > 0; }));
  auto r = dispatcher.call("cancel_mission", {{"taskId", "t"}});
  EXPECT_EQ(*r, "Execution stopped.");
  EXPECT_FALSE(missions->contains("t"));
  EXPECT_EQ(text("SELECT status || '/' || last_turn_outcome FROM tasks WHERE id = 't'"), "idle/interrupted");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM messages WHERE role = 'system' AND content = '🛑 Execution stopped. Continue or "
            "type a correction.'"),
      1);
  // Cancelling again stops nothing, still adds the message and sends no run id.
  ASSERT_TRUE(dispatcher.call("cancel_mission", {{"taskId", "t"}}));
  auto ev = recorded();
  EXPECT_EQ(ev.back().second["run_id"], nullptr);
  EXPECT_EQ(ev.back().second["status"], "awaiting_followup");
}

// When the stopping turn still holds the database, the note is skipped and the status
// is written again later, over whatever the late writer left.
TEST_F(MissionCommands, CancelWithTheDatabaseBusyRewritesTheStatusLater) {
  task("t");
  {
    // The guard is held by the test itself, so the call below cannot get the database and gives up
    // after its 500ms with false.
    auto g = db->lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(note_execution_stopped(*db, "t", 500ms));
    // Plays the late writer: it puts "running" back after the failed attempt, and the deferred
    // write has to replace it once the guard is released at the end of the block.
    ASSERT_TRUE(g->conn().execute("UPDATE tasks SET status = 'running', last_turn_outcome = 'running' WHERE id = 't'"));
  }
  EXPECT_TRUE(varnel::testing::eventually([&] {
    return text("SELECT status || '/' || last_turn_outcome FROM tasks WHERE id = 't'") == "idle/interrupted";
  }));
  // Only the status is made up for later; the skipped message is not added afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'system'"), 0);
  // With the database free the note is written at once and nothing is deferred.
  EXPECT_TRUE(note_execution_stopped(*db, "t", 500ms));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c-t' AND role = 'system'"), 1);
}

TEST_F(MissionCommands, MessagesFollowTheirRoute) {
  task("t");
  // Forces a status by SQL and sends a message. In these states the reply names the status, for
  // example "Message delivered (task is running)", in place of starting a new turn.
  auto delivered = [&](const std::string& status) {
    exec("UPDATE tasks SET status = '" + status + "' WHERE id = 't'");
    auto r = dispatcher.call("send_mission_message", {{"taskId", "t"}, {"content", "yes"}});
    return (*r)["message"] == "Message delivered (task is " + status + ")";
  };
  EXPECT_TRUE(delivered("clarifying"));
  EXPECT_TRUE(delivered("running"));
  exec("UPDATE tasks SET status = 'idle' WHERE id = 't'");
  // The rows run in order on one task. Without a mode the message goes to the follow-up hook; with
  // "Ask" or "standard" it goes to the chat hook, and the mode is stored as ask or agent.
  struct Case {
    json mode;
    const char* route;
    const char* interaction;
  } cases[] = {{nullptr, "followup:please make the header blue", "ask"},
               {"Ask", "chat:c-t", "ask"},
               {"standard", "chat:c-t", "agent"}};
  for (const auto& c : cases) {
    auto r = dispatcher.call("send_mission_message",
                             {{"taskId", "t"}, {"content", "please make the header blue"}, {"mode", c.mode}});
    ASSERT_TRUE(r) << r.error();
    wait_idle();
    EXPECT_EQ(last_route, c.route);
    EXPECT_EQ(text("SELECT interaction_mode FROM tasks WHERE id = 't'"), c.interaction);
  }
  // The message text has also become part of the stored goal.
  EXPECT_NE(text("SELECT goal FROM tasks WHERE id = 't'").find("please make the header blue"), std::string::npos);
  // One pending step changes the route: the next message in agent mode goes to
  // resume_pending_steps and no longer to chat.
  exec("INSERT INTO task_steps (task_id, description, status) VALUES ('t', 'd', 'pending')");
  ASSERT_TRUE(dispatcher.call("send_mission_message",
                              {{"taskId", "t"}, {"content", "go"}, {"mode", "agent"}, {"imageData", {"a", "b"}}}));
  wait_idle();
  EXPECT_EQ(last_route, "pending:go");
  // The stored message carries only a count of the images, while the hook receives the plain text
  // "go".
  EXPECT_EQ(text("SELECT content FROM messages WHERE conversation_id = 'c-t' ORDER BY id DESC LIMIT 1"),
            "go\n\n[📎 2 image(s) attached]");
  // The hook never completes the step, so it is still pending and resuming takes the same route,
  // with a fixed text in place of a user message.
  auto resumed = dispatcher.call("resume_mission", {{"taskId", "t"}});
  ASSERT_TRUE(resumed) << resumed.error();
  wait_idle();
  EXPECT_EQ(last_route, "pending:Continue from the last checkpoint.");
  EXPECT_FALSE(dispatcher.call("resume_mission", {{"taskId", "none"}}));
  EXPECT_FALSE(dispatcher.call("send_mission_message", {{"taskId", "none"}, {"content", "x"}}));
}

TEST_F(MissionCommands, ApprovalChecksThePluginName) {
  task("t");
  // Adds a step that awaits approval with the given tool arguments as its result. The newest row
  // has the highest id, which is how the step is found again.
  auto step = [&](const std::string& result) {
    exec("INSERT INTO task_steps (task_id, description, status, result) VALUES ('t', 'd', 'awaiting_approval', '" +
         result + "')");
    return count("SELECT MAX(id) FROM task_steps");
  };
  auto bad = dispatcher.call("approve_mission_step", {{"stepId", step(R"({"name":"../../evil","content":"x"})")}});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".varnel" / "evil.json"));
  EXPECT_EQ(dispatcher.call("approve_mission_step", {{"stepId", step("not json")}}).error(), "Invalid tool args");
  // Arguments without a name are accepted, and the plugin is saved under the name "unknown".
  const auto ok_step = step("{}");
  EXPECT_EQ(*dispatcher.call("approve_mission_step", {{"stepId", ok_step}}), "Resumed");
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".varnel" / "plugins" / "unknown.json"));
  wait_idle();
  // The first approval moved the step out of its waiting state, so the same step cannot be
  // approved twice.
  EXPECT_EQ(dispatcher.call("approve_mission_step", {{"stepId", ok_step}}).error(), "Step is not awaiting approval");
}
