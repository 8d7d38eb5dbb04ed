/*
 * Tests a mission turn from start to recorded end, together with the rules that turn a result into
 * an outcome. The first group feeds tables to pure functions: classification, follow-up texts, the
 * headless switch and run ids. The Turns tests then spawn real turns on their own threads, and
 * observe them through the fixture's recorded events, the tasks table and the registry. A turn
 * announces its start and its end in a pair of events each, so tests find the end of turn n at the
 * 2n-th mission-status. Gates and tokens held by the test decide when a body may finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "mission/task_ops.hpp"
#include "mission/turn_spawner.hpp"
#include "mission_fixture.hpp"

using namespace varnel;
using namespace varnel::mission;
using namespace std::chrono_literals;

TEST(RunControl, OutcomeClassificationTable) {
  // Blanks around the text and its case do not matter, but "Stopped early" is an error although
  // "Stopped." is an interruption. The follow-up marker has to be complete: one missing letter, as
  // in "awaiting_follow", makes it an error. An empty error text is still a failure.
  struct Case {
    Status result;
    const char* outcome;
    const char* event;
  } cases[] = {
      {Status{}, "completed", "idle"},
      {fail("  Stopped.  "), "interrupted", "awaiting_followup"},
      {fail("CANCELLED by system"), "interrupted", "awaiting_followup"},
      {fail("Task Cancelled by the user"), "interrupted", "awaiting_followup"},
      {fail("stopped by user after circuit breaker"), "interrupted", "awaiting_followup"},
      {fail("Stopped early"), "error", "failed"},
      {fail("AWAITING_FOLLOWUP: mission hard cap reached"), "paused", "awaiting_followup"},
      {fail("awaiting_followup"), "paused", "awaiting_followup"},
      {fail("awaiting_follow"), "error", "failed"},
      {fail(""), "error", "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_name(turn_outcome(c.result).kind), c.outcome) << (c.result ? "ok" : c.result.error());
    EXPECT_EQ(outcome_event_status(turn_outcome(c.result).kind), c.event);
  }
}

TEST(RunControl, ABodyFailingUnderItsCancelledTokenIsTheCancel) {
  // The token decides only for failures. A body that succeeds under a cancelled token stays
  // completed, while any failing one counts as interrupted, whatever its text says.
  platform::CancelToken live, cancelled;
  cancelled.cancel();
  struct Case {
    Status result;
    const platform::CancelToken* token;
    const char* outcome;
  } cases[] = {
      {Status{}, &cancelled, "completed"},
      {fail("DB Lock failed"), &cancelled, "interrupted"},
      {fail("DB Lock failed"), &live, "error"},
      {fail("CANCELLED"), &cancelled, "interrupted"},
  };
  for (const auto& c : cases) {
    const auto o = turn_outcome(c.result, *c.token);
    EXPECT_EQ(outcome_name(o.kind), c.outcome) << (c.result ? "ok" : c.result.error());
    if (!c.result) {
      // Reclassifying the outcome must not lose the original error text.
      EXPECT_EQ(o.text, c.result.error());
    }
  }
}

TEST(RunControl, OutcomeAsTheHeadlessRunnerReceivesIt) {
  using protocol::TurnOutcome;
  struct Case {
    TurnOutcome outcome;
    // An empty string differs from nothing here: a failure without text must still arrive as an
    // error.
    std::optional<std::string> text;  // nothing: success
  } cases[] = {
      {TurnOutcome{}, std::nullopt},
      {TurnOutcome::cancel(), "CANCELLED"},
      {TurnOutcome{TurnOutcome::Kind::Cancelled, "Task cancelled by the server"}, "Task cancelled by the server"},
      {TurnOutcome::pause("AWAITING_FOLLOWUP: x"), "AWAITING_FOLLOWUP: x"},
      {TurnOutcome::failure(""), ""},
  };
  for (const auto& c : cases) {
    // A cancel without text is given "CANCELLED"; one with its own text keeps it.
    auto r = outcome_result(c.outcome);
    EXPECT_EQ(r.has_value(), !c.text);
    if (c.text && !r) {
      EXPECT_EQ(r.error(), *c.text);
    }
  }
}

TEST(RunControl, FollowupTexts) {
  using Kind = protocol::TurnOutcome::Kind;
  EXPECT_EQ(mission_followup_text({Kind::Paused, ""}), "Paused: . Continue or type a correction.");
  EXPECT_EQ(mission_followup_text({Kind::Paused, "AWAITING_FOLLOWUP: x"}),
            "Paused: AWAITING_FOLLOWUP: x. Continue or type a correction.");
  std::string long_text;
  // Each é takes two bytes. The cut to 200 therefore has to count characters, since 200 bytes
  // would keep only 100 of them.
  for (int i = 0; i < 300; ++i) long_text += "é";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "é";
  EXPECT_EQ(mission_followup_text({Kind::Failed, long_text}),
            "⚠️ Hit an error: " + cut + ". You can retry or rephrase.");
  EXPECT_EQ(mission_followup_text({Kind::Failed, ""}), "⚠️ Hit an error: . You can retry or rephrase.");
}

TEST(RunControl, HeadlessAutoApproveTable) {
  // Headless mode needs exactly "1"; "true" does not switch it on. In that mode approval is the
  // default, and only "0" turns it off.
  struct Case {
    const char* headless;
    const char* approve;
    bool expected;
  } cases[] = {{nullptr, "1", false}, {"1", nullptr, true}, {"1", "no", true}, {"1", "0", false}, {"true", "1", false}};
  for (const auto& c : cases) {
    // Both variables are set or removed for every row, so no value carries over from the row
    // before.
    c.headless ? setenv("VR_HEADLESS", c.headless, 1) : unsetenv("VR_HEADLESS");
    c.approve ? setenv("VR_HEADLESS_AUTO_APPROVE", c.approve, 1) : unsetenv("VR_HEADLESS_AUTO_APPROVE");
    EXPECT_EQ(headless_auto_approve(), c.expected);
  }
  // The environment belongs to the whole process, so later tests would otherwise see the last
  // row's values.
  unsetenv("VR_HEADLESS");
  unsetenv("VR_HEADLESS_AUTO_APPROVE");
}

TEST(RunControl, RunIdsAreDistinctAndShaped) {
  auto a = new_run_id(), b = new_run_id();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("run-"));
  // The part after the last dash is a counter that grows by one per id. It keeps ids distinct even
  // when they are made in the same instant.
  auto seq_a = std::stoull(a.substr(a.rfind('-') + 1)), seq_b = std::stoull(b.substr(b.rfind('-') + 1));
  EXPECT_EQ(seq_b, seq_a + 1);
}

class Turns : public varnel::testing::MissionTest {
 public:
  // Turns share the fixture's bus and registry, which is what lets wait_event and wait_idle see
  // them.
  TurnEnv env() { return TurnEnv{bus, *db, missions, {}}; }
};

TEST_F(Turns, FrameRecordsOutcomeAndAnnouncesInOrder) {
  struct Case {
    // A body may return a status or throw. The exception has to be caught by the turn itself and
    // reported as "Turn failed: boom".
    std::function<Status()> body;
    const char* outcome;
    const char* event_status;
    const char* message;
  } cases[] = {
      {[] { return Status{}; }, "completed", "idle", "Mission completed. Continue iterating."},
      {[]() -> Status { return fail("CANCELLED"); }, "interrupted", "awaiting_followup",
       "Execution stopped. Continue or type a correction."},
      {[]() -> Status { throw std::runtime_error("boom"); }, "error", "failed",
       "⚠️ Hit an error: Turn failed: boom. You can retry or rephrase."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(++n);
    task(id);
    const auto before = recorded().size();
    // The body refers to the loop's `c` from another thread, which holds only because the loop
    // waits for the turn before moving on.
    auto run = spawn_mission_turn(env(), id, [&c](TurnContext& t) {
      EXPECT_EQ(t.services.run_id, t.run_id);
      return turn_outcome(c.body());
    });
    // Every turn sends two mission-status events, so the end of the third turn is the sixth.
    auto done = wait_event("mission-status", 2 * n);
    // The event just awaited is the third of four. Waiting for the turn to leave the registry lets
    // the last one arrive before the events are counted.
    wait_idle();
    EXPECT_EQ(done["status"], c.event_status);
    EXPECT_EQ(done["message"], c.message);
    EXPECT_EQ(done["run_id"], run);
    auto ev = recorded();
    // ASSERT, because the lines below index these four events.
    ASSERT_EQ(ev.size() - before, 4u);
    const char* names[] = {"mission-status", "task-update", "mission-status", "task-update"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ev[before + i].first, names[i]);
    EXPECT_EQ(ev[before].second.dump(),
              ojson({{"task_id", id}, {"status", "running"}, {"message", "Turn started."}, {"run_id", run}}).dump());
    // Both closing events carry the same payload.
    EXPECT_EQ(ev[before + 2].second, ev[before + 3].second);
    // The task's status returns to idle in all three cases; only last_turn_outcome tells them
    // apart, as in idle/interrupted.
    EXPECT_EQ(text("SELECT status || '/' || last_turn_outcome FROM tasks WHERE id = '" + id + "'"),
              std::string("idle/") + c.outcome);
    EXPECT_FALSE(missions->contains(id));
  }
}

TEST_F(Turns, OlderTurnEndingLeavesTheNewerEntry) {
  task("t");
  std::promise<void> release_old;
  // Each body waits on its own gate and does not look at cancellation, so the test alone decides
  // which turn ends first.
  auto old_gate = release_old.get_future().share();
  std::promise<void> release_new;
  auto new_gate = release_new.get_future().share();
  auto first = spawn_mission_turn(env(), "t", [old_gate](TurnContext&) {
    old_gate.wait();
    return protocol::TurnOutcome{};
  });
  // Takes over the registry entry of task t while the first turn is still running.
  auto second = spawn_mission_turn(env(), "t", [new_gate](TurnContext&) {
    new_gate.wait();
    return protocol::TurnOutcome{};
  });
  release_old.set_value();
  // The two starts are events one and two, and the second turn is still held, so the third must be
  // the end of the first.
  auto ended = wait_event("mission-status", 3);
  EXPECT_EQ(ended["run_id"], first);
  std::optional<std::string> kept;
  // An ending turn may remove the entry only if it still carries its own run id; otherwise the
  // newer turn could no longer be found and stopped. If no entry is left, `kept` stays empty and
  // the check fails.
  missions->with_entry("t", [&](MissionEntry& e) { kept = e.run_id; });
  EXPECT_EQ(kept, second);
  release_new.set_value();
  wait_idle();
  EXPECT_FALSE(missions->contains("t"));
}

TEST_F(Turns, CancellationIsVisibleOnlyInsideTheTurnBody) {
  task("t");
  EXPECT_FALSE(current_task_cancelled());
  // Starts as true, so only the child actually running can make the check below succeed.
  std::atomic<bool> seen_inside{false}, seen_in_child{true};
  spawn_mission_turn(env(), "t", [&](TurnContext& t) -> protocol::TurnOutcome {
    while (!current_task_cancelled()) platform::sleep_for(5ms, platform::CancelToken::never());
    seen_inside = true;
    // The child has a token of its own and must not inherit the cancelled state of the turn that
    // started it.
    auto child = platform::spawn_task("child", platform::CancelToken(),
                                      [&](const platform::CancelToken&) { seen_in_child = current_task_cancelled(); });
    // Joined inside the body, so the child is done with the test's local variables before the turn
    // ends.
    child.join();
    return protocol::TurnOutcome::cancel();
  });
  // Cancels the turn and waits up to 500 ms for it. The flags are read right after this, so they
  // rely on that wait.
  auto stopped = stop_previous_run(*missions, "t", 500ms);
  EXPECT_TRUE(stopped.has_value());
  EXPECT_TRUE(seen_inside);
  EXPECT_FALSE(seen_in_child);
  // The entry is gone, so there is no run left to stop.
  EXPECT_FALSE(stop_previous_run(*missions, "t").has_value());
}

// The process's shutdown waits for a turn that is still winding down.
TEST_F(Turns, ShutdownJoinsARunningTurn) {
  // The threadsafe style runs the test program anew for the child process, instead of continuing
  // in a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        task("t");
        std::atomic<bool> wound_down{false};
        spawn_mission_turn(env(), "t", [&](TurnContext& t) {
          // Only the cancel can end this hour-long sleep in time, so the shutdown has to cancel
          // the turn as well as wait for it.
          platform::sleep_for(std::chrono::hours(1), t.cancel);
          // Stands for cleanup after the cancel. A shutdown that did not join would exit before
          // the flag is set, and the exit code would not be 0.
          std::this_thread::sleep_for(100ms);
          wound_down = true;
          return protocol::TurnOutcome::cancel();
        });
        const bool all = platform::shutdown_runtime(20s);
        std::_Exit(all && wound_down ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A typed outcome is recorded by its kind; its text is not classified again.
TEST_F(Turns, TypedBodiesAreRecordedByTheirKind) {
  using protocol::TurnOutcome;
  // Classified by text, "Stopped." would be an interruption and "quota reached" an error. Both
  // must keep the kind they were given.
  struct Case {
    TurnOutcome outcome;
    const char* recorded;
    const char* event_status;
    const char* message;
  } cases[] = {
      {TurnOutcome::cancel(), "interrupted", "awaiting_followup", "Execution stopped. Continue or type a correction."},
      {TurnOutcome::pause("quota reached"), "paused", "awaiting_followup",
       "Paused: quota reached. Continue or type a correction."},
      {TurnOutcome::failure("Stopped."), "error", "failed",
       "⚠️ Hit an error: Stopped.. You can retry or rephrase."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "k" + std::to_string(++n);
    task(id);
    spawn_mission_turn(env(), id, [&c](TurnContext&) { return c.outcome; });
    auto done = wait_event("mission-status", 2 * n);
    wait_idle();
    EXPECT_EQ(done["status"], c.event_status);
    // The message adds its own full stop, hence the two after "Stopped" in the last case.
    EXPECT_EQ(done["message"], c.message);
    EXPECT_EQ(text("SELECT last_turn_outcome FROM tasks WHERE id = '" + id + "'"), c.recorded);
  }
}

TEST_F(Turns, ReplyWaitEndsWithTheReplyOrByKind) {
  task("t");
  auto client = turn::new_turn_services(bus, *db);
  platform::CancelToken cancelled;
  cancelled.cancel();
  // The token is cancelled beforehand, so the wait ends without a reply, and the outcome carries
  // no text.
  auto stopped = wait_for_user_reply(client, "t", cancelled, 5ms);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().cancelled());
  EXPECT_EQ(stopped.error().text, "");

  auto missing = wait_for_user_reply(client, "no-such-task", platform::CancelToken(), 5ms);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, protocol::TurnOutcome::Kind::Failed);
  // A task that does not exist ends the wait with the query's error instead of waiting for a reply
  // that cannot come.
  EXPECT_EQ(missing.error().text, "Query returned no rows");

  // Already stored when the wait begins, so it must not be taken for the reply.
  exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c-t', 'user', 'before the wait')");
  auto writer = std::async(std::launch::async, [this] {
    // The delay lets the wait begin first. A message stored earlier would count as an old one and
    // the wait would go on.
    std::this_thread::sleep_for(30ms);
    exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c-t', 'user', 'go on')");
  });
  auto reply = wait_for_user_reply(client, "t", platform::CancelToken(), 5ms);
  // Rethrows an error from the insert and makes sure the writer is done with the database.
  writer.get();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "go on");
}
