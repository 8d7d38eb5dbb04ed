// Missions from the phone against the strict fake model: a task created on a folder runs
// its mission, a message continues it as a follow-up (approve_plan the same), and the
// rows and settings the frames write.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "phone_frames.hpp"
#include "mission/mission_registry.hpp"
#include "relay/binding_state.hpp"
#include "relay/phone_handler.hpp"
#include "relay/phone_tasks.hpp"
#include "relay_queue.hpp"
#include "store/db_state.hpp"
#include "store/sqlite.hpp"
#include "app/run_app.hpp"
#include "ipc/call.hpp"
#include "support/mission_harness.hpp"
#include "support/mission_script.hpp"
#include "support/wait.hpp"

namespace varnel::relay::testing {
namespace phone_tasks_cases {
namespace {

namespace fs = std::filesystem;
using namespace varnel::testing;
// Drives whole missions with phone frames: the handler stores rows and starts a turn, the fake
// model answers it, and the test follows the turn through recorded events and SQL. The model's
// answers are chosen from the request, so the same script serves new missions, follow-ups and side
// calls. Turns go on after the handler returns, so tests wait for an event before they read a
// final state, and each started task is put in ids for TearDown to cancel. The last test checks
// the frame readers alone.
constexpr auto kLimit = std::chrono::seconds(60);  // bounds a hung run only

class PhoneMissions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VR_HEADLESS");
    ws = h.strict_workspace();
    // The handler ignores an unbound phone, so the binding has to be there before the first frame.
    h.exec(
        "CREATE TABLE IF NOT EXISTS vr_config (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT OR REPLACE INTO vr_config (key, value) VALUES ('phone_device_id', 'phone-1')");
    // The mission's own requests end it at once; a follow-up is answered with a
    // question; side calls get an empty extraction.
    h.server.respond(kChat, [this](const RecordedRequest& req) -> std::optional<FakeReply> {
      auto body = req.json_body();
      // The first message tells the kinds of request apart: a follow-up is known by how its system
      // text begins.
      const std::string sys = body["messages"][0].value("content", "");
      if (sys.starts_with("You are Tovak — continuing a mission.")) {
        ++followups;
        // The answer ends in a question, so the turn stops and waits for the user; the follow-up
        // test looks for that state.
        return text_turn("Shall I sort them by date?");
      }
      // A request that offers the completion tool is the mission's own. The raised counter gives
      // each turn ids of its own.
      if (offers_completion(body)) return calls_turn({{"task_complete", {{"summary", "Done."}}}}, turn_ids(++turns));
      return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
    });
  }
  // Also runs when an assertion stopped the test early, so a task's id should be added as soon as
  // it is known. The result is ignored, since the mission may already have ended.
  void TearDown() override {
    for (const auto& id : ids) (void)h.call("cancel_mission", {{"taskId", id}});
  }
  RelayApp app() { return h.shell->relay->app(); }
  // Returns the first column of one row. A failed query comes back as its error in angle brackets,
  // so the failed comparison shows the reason.
  std::string text(const std::string& sql) {
    auto g = h.db().lock();
    auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : "<" + r.error() + ">";
  }
  // Reads any single integer, a row id as well as a count; a failed query gives -1, which no count
  // can equal.
  std::int64_t count(const std::string& sql) {
    auto g = h.db().lock();
    auto r = g->conn().query_one(sql, {}, [](const store::Row& row) { return row.i64(0); });
    return r ? *r : -1;
  }
  // Any status but "running" counts as the end, so a failed or cancelled mission returns true as
  // well; a test that needs success has to check the row.
  bool ended(const std::string& id) {
    return h.events->wait_for(
        "mission-status",
        [&](const ojson& p) { return p.value("task_id", "") == id && p.value("status", "") != "running"; }, kLimit);
  }
  // Goes by rowid, the order of insertion, because the test does not know the id the handler
  // chose.
  std::string newest_task() { return text("SELECT id FROM tasks ORDER BY rowid DESC LIMIT 1"); }

  MissionHarness h;
  fs::path ws;
  std::atomic<int> turns{0}, followups{0};
  std::vector<std::string> ids;
};

TEST_F(PhoneMissions, CreateTaskStoresTheTaskAndRunsItsMission) {
  const std::string goal = "Tidy the notes folder and write a short summary of it for me";  // > 30 characters
  // The id of the harness's own model key, sent in the frame so that the stored column can be
  // compared with a real key.
  const auto key = count("SELECT id FROM api_keys WHERE label = 'test-model'");
  relay_handle_phone_message(*h.shell->relay, action("create_task", {{"goal", goal},
                                                                     {"workspace_dir", "  " + ws.string() + " "},
                                                                     {"interaction_mode", "agent"},
                                                                     {"task_mode", "CAREFUL"},
                                                                     {"preferred_key_id", key}}));
  const std::string id = newest_task();
  ids.push_back(id);
  ASSERT_TRUE(id.starts_with("task_")) << id;
  // Drops the five characters of "task_"; the task and its conversation share the rest of the id.
  const std::string ms = id.substr(5);
  EXPECT_EQ(text("SELECT conversation_id FROM tasks WHERE id = '" + id + "'"), "mission_convo_" + ms);
  // Joins the columns into one string to compare them at once. A NULL in any of them would make
  // the whole result NULL, so this also shows that each is set. The folder has lost its spaces and
  // "CAREFUL" is stored in small letters.
  EXPECT_EQ(text("SELECT goal || '|' || workspace_dir || '|' || mode || '|' || interaction_mode || '|' || "
                 "preferred_key_id FROM tasks WHERE id = '" +
                 id + "'"),
            goal + "|" + ws.string() + "|careful|agent|" + std::to_string(key));
  // The title is the first 30 characters of the goal, here "Tidy the notes folder and writ".
  EXPECT_EQ(text("SELECT title FROM conversations WHERE id = 'mission_convo_" + ms + "'"), goal.substr(0, 30));
  EXPECT_EQ(text("SELECT role || ':' || content FROM messages WHERE conversation_id = 'mission_convo_" + ms +
                 "' ORDER BY id LIMIT 1"),
            "user:" + goal);
  // The size check keeps the event to these two members.
  EXPECT_TRUE(h.events->wait_for("task-update", [&](const ojson& p) {
    return p.value("task_id", "") == id && p.value("status", "") == "running" && p.size() == 2;
  }));
  ASSERT_TRUE(ended(id));
  EXPECT_GE(turns.load(), 1);
  EXPECT_TRUE(h.server.rejections().empty());
  // A mission that has ended leaves its task idle, ready for a follow-up.
  EXPECT_EQ(text("SELECT status FROM tasks WHERE id = '" + id + "'"), "idle");
}

TEST_F(PhoneMissions, SendMessageContinuesTheTaskAsAFollowupAndApprovePlanToo) {
  // The task starts as completed, so this also shows that a finished task can be continued.
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', 'Tidy the notes', "
      "'completed', '" +
      ws.string() + "')");
  ids.push_back("t1");
  int seen = 0;
  auto registry = h.state().find_shared<mission::MissionRegistry>();
  for (const char* name : {"send_message", "approve_plan"}) {
    // The turn announces its end just before it leaves the registry.
    ASSERT_TRUE(eventually([&] { return !registry->contains("t1"); }));
    // Without this the wait below could be met by the event of the round before.
    h.events->clear();
    relay_handle_phone_message(*h.shell->relay, action(name, {{"task_id", "t1"},
                                                              {"content", std::string("sort them ") + name},
                                                              {"task_mode", "fast"},
                                                              {"preferred_key_id", nullptr}}));
    // The model answered with a question, so the turn ends as idle with this message and not as
    // completed.
    ASSERT_TRUE(h.events->wait_for(
        "task-update",
        [](const ojson& p) {
          return p.value("status", "") == "idle" && p.value("message", "") == "📋 Waiting for your input.";
        },
        kLimit))
        << name;
    // Each frame leads to exactly one follow-up request: 1 after send_message, 2 after
    // approve_plan.
    EXPECT_EQ(followups.load(), ++seen) << name;
    // The name in the content makes the two messages differ, so each is counted alone and has to
    // be stored once.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1' AND role = 'user' AND "
                                "content = 'sort them ") +
                    name + "'"),
              1);
  }
  // The mode from the frame is written to the task, and a null key is stored as NULL.
  EXPECT_EQ(text("SELECT mode || '|' || (preferred_key_id IS NULL) FROM tasks WHERE id = 't1'"), "fast|1");
}

TEST_F(PhoneMissions, AMessageToARunningTurnStartsNoOther) {
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c2', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t2', 'c2', 'g', 'running')");
  auto registry = h.state().find_shared<mission::MissionRegistry>();
  ASSERT_TRUE(registry);
  // An entry put in by hand makes the task look busy without a real turn, so nothing can end
  // during the checks.
  registry->insert("t2", mission::MissionEntry{});
  relay_handle_phone_message(*h.shell->relay, action("send_message", {{"task_id", "t2"}, {"feedback", "also this"}}));
  // The text is kept and announced even though no new turn starts; the running one is left to go
  // on.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c2' AND content = 'also this'"), 1);
  EXPECT_FALSE(h.events->named("task-update").empty());
  EXPECT_TRUE(h.events->named("mission-status").empty());
  // No turn stands behind the entry, so nothing else would take it out.
  registry->remove("t2");
}

TEST_F(PhoneMissions, FramesThatDoNothing) {
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c3', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t3', 'c3', 'g', 'idle')");
  // Counts from before the frames, since the test is about what they add.
  const auto tasks_before = count("SELECT COUNT(*) FROM tasks");
  const auto messages_before = count("SELECT COUNT(*) FROM messages");
  relay_handle_phone_message(*h.shell->relay, action("create_task", {{"goal", ""}}));
  // A goal that is not a string reads as empty, and an empty goal creates no task.
  relay_handle_phone_message(*h.shell->relay, action("create_task", {{"goal", 12}}));
  relay_handle_phone_message(*h.shell->relay, action("send_message", {{"task_id", "nope"}, {"content", "hi"}}));
  // feedback is a string, so the content beside it is not taken.
  relay_handle_phone_message(*h.shell->relay,
                             action("send_message", {{"task_id", "t3"}, {"feedback", ""}, {"content", "hi"}}));
  relay_handle_phone_message(*h.shell->relay, action("send_message", {{"content", "hi"}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), tasks_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), messages_before);
  EXPECT_TRUE(h.events->named("task-update").empty());
}

TEST_F(PhoneMissions, TaskIdsStayUniqueAndAFolderlessTaskTakesTheNewestFolder) {
  // Gives the store one task with a folder, which is the folder the tasks made below have to take
  // over.
  h.exec(
      "INSERT INTO conversations (id, title) VALUES ('c4', 't');"
      "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t4', 'c4', 'g', 'idle', '" +
      ws.string() + "')");
  std::vector<std::string> made;
  // Three tasks made right after each other, quick enough to get equal ids if these came from the
  // clock alone.
  for (int i = 0; i < 3; ++i) {
    auto id = relay_create_task(app(), json{{"goal", "quick " + std::to_string(i)}});
    ASSERT_TRUE(id);
    made.push_back(*id);
    ids.push_back(*id);
  }
  // std::unique compares only neighbours, so equal ids have to be brought together by sorting
  // first.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(std::unique(made.begin(), made.end()), made.end());
  // A frame with only a goal gets the defaults: mode standard, interaction agent and no key.
  for (const auto& id : made) {
    EXPECT_EQ(
        text("SELECT workspace_dir || '|' || mode || '|' || interaction_mode || '|' || (preferred_key_id IS NULL) "
             "FROM tasks WHERE id = '" +
             id + "'"),
        ws.string() + "|standard|agent|1");
    // The first message of the task's conversation has to be the user's and hold the goal itself.
    EXPECT_EQ(text("SELECT m.role || ':' || (m.content = t.goal) FROM messages m JOIN tasks t ON t.conversation_id = "
                   "m.conversation_id WHERE t.id = '" +
                   id + "' ORDER BY m.id LIMIT 1"),
              "user:1");
  }
  // Spaces only: no folder at all.
  auto blank = relay_create_task(app(), json{{"goal", "blank"},
                                             {"workspace_dir", "   "},
                                             {"task_mode", "turbo"},
                                             {"interaction_mode", "plan"},
                                             {"preferred_key_id", 3.5}});
  // The other members of this frame are not usable either: "turbo" falls back to standard, "plan"
  // to agent, and the key 3.5 to NULL.
  ASSERT_TRUE(blank);
  ids.push_back(*blank);
  // The phone named no folder; the mission it starts may already have given the task its
  // own blank one under the data folder.
  EXPECT_EQ(text("SELECT (workspace_dir IS NULL OR workspace_dir LIKE '%/.varnel/workspaces/%') || '|' || mode "
                 "|| '|' || interaction_mode || '|' || (preferred_key_id IS NULL) FROM tasks WHERE id = '" +
                 *blank + "'"),
            "1|standard|agent|1");
  // Waits for all four missions, so that none is still writing when the fixture is taken down.
  for (const auto& id : ids) ASSERT_TRUE(ended(id)) << id;
}

TEST_F(PhoneMissions, NoEventAndNoMissionWithoutTheTaskRow) {
  // A database that refuses the task row: nothing is announced and nothing started.
  h.exec("CREATE TRIGGER refuse_tasks BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused insert comes back as an empty result, not as an exception.
  EXPECT_FALSE(relay_create_task(app(), json{{"goal", "never stored"}}).has_value());
  EXPECT_TRUE(h.events->named("task-update").empty());
  EXPECT_TRUE(h.events->named("mission-status").empty());
  // The model was not asked either, so the row is stored before any work begins.
  EXPECT_EQ(turns.load(), 0);
}

// Known modes are matched in any letter case. An unknown interaction becomes "agent", while an
// unknown task mode gives nothing and leaves the default to the caller. A key has to be a JSON
// integer that fits 64 signed bits: 18446744073709551615 is too large and gives none, -4 is kept.
// Feedback wins over content when it is a string; the number 7 is passed over and the content is
// used.
TEST(PhoneMissionValues, ModesKeysAndText) {
  struct Case {
    json frame;
    std::string interaction;
    std::optional<std::string> mode;
    std::optional<std::int64_t> key;
    std::string text;
  } cases[] = {
      {json::object(), "agent", std::nullopt, std::nullopt, ""},
      {{{"interaction_mode", "ASK"}, {"task_mode", "Fast"}, {"preferred_key_id", 3}, {"content", "c"}},
       "ask",
       "fast",
       3,
       "c"},
      {{{"interaction_mode", "plan"},
        {"task_mode", "turbo"},
        {"preferred_key_id", 3.5},
        {"feedback", "f"},
        {"content", "c"}},
       "agent",
       std::nullopt,
       std::nullopt,
       "f"},
      {{{"interaction_mode", 1}, {"task_mode", ""}, {"preferred_key_id", "3"}, {"feedback", 7}, {"content", "c"}},
       "agent",
       std::nullopt,
       std::nullopt,
       "c"},
      {{{"preferred_key_id", 18446744073709551615ull}}, "agent", std::nullopt, std::nullopt, ""},
      {{{"preferred_key_id", -4}, {"task_mode", "standard"}}, "agent", "standard", -4, ""},
  };
  // Each frame goes through all four readers, so a case also shows that a bad member does not
  // disturb the others.
  for (const auto& c : cases) {
    EXPECT_EQ(remote_interaction_mode(c.frame), c.interaction) << c.frame;
    EXPECT_EQ(valid_task_mode(c.frame), c.mode) << c.frame;
    EXPECT_EQ(preferred_key_of(c.frame), c.key) << c.frame;
    EXPECT_EQ(remote_message_text(c.frame), c.text) << c.frame;
  }
}

}  // namespace
}  // namespace phone_tasks_cases
}  // namespace varnel::relay::testing
