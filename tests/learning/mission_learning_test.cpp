// The retrospective and its narrative through the real shell: a headless mission against
// the strict fake model, and the narrative command with the model's replies scripted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/bridge_client.hpp"
#include "app/run_app.hpp"
#include "platform/events.hpp"
#include "platform/shell/bridge.hpp"
#include "store/db_state.hpp"
#include "support/mission_harness.hpp"
#include "support/scoped_env.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace mission_learning {
namespace {

constexpr auto kLimit = std::chrono::seconds(60);  // bounds a hung run only

// A file that cannot be opened yields an empty string instead of an error, so a document the
// mission never wrote shows up as a mismatch against its non-empty golden text. Binary mode keeps
// line endings exactly as they were written.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden(const std::string& name) { return read_all(fs::path(VARNEL_LEARNING_GOLDEN) / name); }

// Times and the temporary workspace are what differ from run to run.
std::string normalised(std::string text, const fs::path& ws) {
  text = std::regex_replace(text, std::regex(ws.string()), "<WS>");
  // Seconds are optional in the pattern, so "2026-01-01 00:00:00" and "2026-01-01 00:00" both turn
  // into the same <TIME> mark.
  text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d(:\d\d)?)"), "<TIME>");
  return text;
}

// The set of offered tools is what tells a mission turn from the other model requests. A body
// without a "tools" key counts as offering none.
bool offers(const json& body, const std::string& tool) {
  if (!body.contains("tools")) return false;
  for (const auto& t : body["tools"])
    if (t["function"].value("name", "") == tool) return true;
  return false;
}

// Both helpers go by position and not by role: message 0 is taken as the system text and message 1
// as the user text, so a body needs at least that many messages. A message without "content" reads
// as empty.
std::string system_text(const json& body) { return body["messages"][0].value("content", ""); }
std::string user_text(const json& body) { return body["messages"][1].value("content", ""); }

// The two raw strings join into one array behind a line of prose. It tries three things at once:
// finding the array inside the prose, trimming the padded lesson, and ignoring r_missing, an id no
// node has.
constexpr auto kNarrative =
    R"(Here you go: [{"node_id":"r_outcome","lesson":"  Read the failing line before editing.  "},)"
    R"({"node_id":"r_missing","lesson":"x"}])";

// The reply is fenced and wraps its questions in an object, while the stored quiz is expected to
// be the bare array with the keys in this same order.
constexpr auto kQuiz =
    "```json\n{\"quiz_questions\": [{\"question\": \"Why read calc.py first?\", \"ideal_answer\": \"To see the bug.\", "
    "\"hint\": \"Look before you edit.\"}]}\n```";

// What reached a socket on the bridge's /events, up to a marker emitted after every event
// a test waits for; nullopt when the socket closed first.
std::optional<std::vector<std::pair<std::string, ojson>>> socket_events(EventSocket& socket, platform::EventBus& bus) {
  bus.emit("test-end", ojson::object());
  std::vector<std::pair<std::string, ojson>> out;
  for (;;) {
    auto m = socket.next();
    if (!m) return std::nullopt;
    auto doc = ojson::parse(*m);
    const std::string name = doc["event"];
    if (name == "test-end") return out;
    out.emplace_back(name, doc["payload"]);
  }
}

// Keeps the order of arrival and turns each payload into compact text, so a comparison covers the
// exact fields, how often the event came and in which order.
std::vector<std::string> payloads(const std::vector<std::pair<std::string, ojson>>& events, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& [n, p] : events)
    if (n == name) out.push_back(p.dump());
  return out;
}

// Every test starts from one pending task, t1, and a workspace whose calc.py subtracts where it
// should add. script() decides what the fake model answers and records the quiz and narrative
// requests, which the tests read back under the same mutex once the events they wait for have
// come.
class MissionLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = h.strict_workspace();
    std::ofstream(ws / "calc.py") << "def add(a, b):\n    return a - b\n";
    h.exec(
        "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('t1', 'c1', 'Fix add in calc.py', 'pending')");
  }
  // Runs after every test, including those whose mission has finished or was already cancelled, so
  // the result of the call is deliberately dropped.
  void TearDown() override { (void)h.call("cancel_mission", {{"taskId", "t1"}}); }

  // The mission's calls get `turns` in order; the narrative request gets `narrative`;
  // every other call (memory extraction) a reply with nothing to keep.
  void script(std::vector<std::vector<Call>> turns, const std::string& narrative) {
    // The handler tells requests apart by content because the mission, quiz, narrative and memory
    // calls all reach the same endpoint. It captures this and runs on the server's threads, so it
    // takes the mutex whenever it touches a fixture field.
    h.server.respond(
        kChat, [this, turns = std::move(turns), narrative](const RecordedRequest& req) -> std::optional<FakeReply> {
          auto body = req.json_body();
          if (offers(body, "task_complete")) {
            std::lock_guard lk(mu);
            // Once the script has run out, its last turn is repeated: with five turns, the sixth
            // call still gets index 4. The list must hold at least one turn, since size() - 1 is
            // computed on an unsigned value.
            auto i = std::min(mission_calls++, turns.size() - 1);
            return calls_turn(turns[i], turn_ids(static_cast<int>(i)));
          }
          if (system_text(body).starts_with("You are a learning assistant")) {
            std::lock_guard lk(mu);
            quiz_bodies.push_back(body);
            return json_reply(chat_reply(kQuiz));
          }
          // The narrative request is known by its whole system text, while the quiz above is known
          // by a prefix. If either wording changes in the prompts, the request falls through to
          // the memory reply below and is no longer recorded.
          if (system_text(body) == "You output valid JSON arrays only.") {
            std::lock_guard lk(mu);
            narrative_bodies.push_back(body);
            return json_reply(chat_reply(narrative));
          }
          return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
        });
  }
  // Returns a copy made under the lock, so a test can look through the requests while a server
  // thread may still be adding one.
  std::vector<json> narratives() {
    std::lock_guard lk(mu);
    return narrative_bodies;
  }

  ScopedEnv env;
  // What the fake model's threads write: declared before the harness, so they outlive
  // its server, which a learning job started by the mission may still be calling.
  std::mutex mu;
  // Counts mission turns only; quiz, narrative and memory requests leave it alone, so they cannot
  // shift the script.
  std::size_t mission_calls = 0;
  std::vector<json> narrative_bodies;
  std::vector<json> quiz_bodies;
  MissionHarness h;
  fs::path ws;
};

TEST_F(MissionLearning, CompletedMissionGetsItsRetrospectiveAndNarrative) {
  // Each inner list is one model turn. The edit and the new file are the two changes the quiz
  // prompt later reports as "2 edits", and the shell command really imports calc.py, so it
  // succeeds only if the edit was applied.
  script({{{"read_file", {{"path", "calc.py"}}}},
          {{"edit_file", {{"path", "calc.py"}, {"old_text", "return a - b"}, {"new_text", "return a + b"}}}},
          {{"write_file", {{"path", "NOTES.md"}, {"content", "add() fixed\n"}}}},
          {{"run_shell", {{"command", "python3 -c 'import calc; assert calc.add(2, 3) == 5'"}}}},
          {{"task_complete", {{"summary", "Fixed add() in calc.py."}}}}},
         kNarrative);
  // The bridge has to listen and the socket has to be open before start_mission, or the first
  // events could pass before anything is there to receive them.
  platform::shell::BridgeOptions opt;
  opt.info_dir = h.home.data_dir();
  opt.handle_signals = false;
  auto listening = app::listen(*h.shell, opt);
  ASSERT_TRUE(listening) << listening.error();
  EventSocket socket(h.shell->bridge->port(), h.shell->bridge->token());
  auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
  ASSERT_TRUE(r) << r.error();
  // The event is sent twice, first for the built tree and then for the rewritten one. Only the
  // second carries "enriched", so waiting for the bare name could let the test go on before the
  // narrative is in.
  ASSERT_TRUE(h.events->wait_for(
      "retrospective-tree-updated", [](const ojson& p) { return p.contains("enriched"); }, kLimit));
  // Started with start_mission, so the quiz is made once the turn has recorded "idle".
  ASSERT_TRUE(h.events->wait_for(
      "learning-reference", [](const ojson& p) { return p.dump() == R"({"task_id":"t1"})"; }, kLimit));
  // The end marker goes out only after both waits, so the lists below are complete and a surplus
  // event would fail the comparison.
  auto delivered = socket_events(socket, h.bus());
  ASSERT_TRUE(delivered) << "the socket closed before the end marker";
  // Both payloads report four nodes: the patch for the unknown id r_missing adds none.
  EXPECT_EQ(payloads(*delivered, "retrospective-tree-updated"),
            (std::vector<std::string>{R"({"node_count":4,"task_id":"t1"})",
                                      R"({"enriched":true,"node_count":4,"task_id":"t1"})"}));
  // The first reference carries a category and the second does not, which is why the wait above
  // compares the whole payload and not just the event name.
  EXPECT_EQ(payloads(*delivered, "learning-reference"),
            (std::vector<std::string>{R"({"category":"path_review","task_id":"t1"})", R"({"task_id":"t1"})"}));

  auto nodes = h.call("get_retrospective_nodes", {{"taskId", "t1"}});
  ASSERT_TRUE(nodes) << nodes.error();
  std::vector<std::string> ids;
  for (const auto& n : *nodes) ids.push_back(n["id"]);
  // The task has no planned steps, so the edits are gathered under r_unplanned_code inside the
  // implementation stage.
  EXPECT_EQ(ids, (std::vector<std::string>{"r_root", "r_implement", "r_unplanned_code", "r_outcome"}));
  const fs::path brain = ws / ".varnel/brain";
  EXPECT_EQ(normalised(read_all(brain / "retrospective_tree.md"), ws), golden("retrospective_tree.md"));
  EXPECT_EQ(normalised(read_all(brain / "walkthrough.md"), ws), golden("walkthrough.md"));
  EXPECT_EQ(normalised(read_all(brain / "task.md"), ws), golden("task.md"));
  EXPECT_EQ(normalised(read_all(brain / "retrospective_tree.json"), ws), golden("retrospective_tree.json"));

  std::int64_t stored = 0;
  {
    // The block gives the database lock back before the next shell call. A failed query becomes
    // -1, which cannot be taken for a count of zero rows.
    auto g = h.db().lock();
    ASSERT_TRUE(g);
    stored = g->conn()
                 .query_one("SELECT COUNT(*) FROM learning_journal WHERE task_id = 't1' AND category = 'path_review'",
                            {}, [](const store::Row& row) { return row.i64(0); })
                 .value_or(-1);
  }
  // One journal row is expected although the tree was announced twice, so the rewrite must not add
  // a second entry.
  EXPECT_EQ(stored, 1);

  auto review = h.call("get_task_review", {{"taskId", "t1"}});
  ASSERT_TRUE(review) << review.error();
  EXPECT_EQ(
      (*review)["quiz_json"],
      R"([{"question":"Why read calc.py first?","ideal_answer":"To see the bug.","hint":"Look before you edit."}])");
  EXPECT_EQ((*review)["current_tab"], "decisions");
  {
    // The quiz requests were written by a server thread, so they are read under the same lock.
    std::lock_guard lk(mu);
    ASSERT_EQ(quiz_bodies.size(), 1u);
    EXPECT_NE(user_text(quiz_bodies[0])
                  .find("TASK GOAL: \"Fix add in calc.py\"\n\nDECISIONS MADE:\nNo explicit decision "
                        "points were recorded during execution.\nRETROSPECTIVE EXECUTION PATH (what "
                        "actually happened):\n- [completed] Unplanned: apply code changes (2 edits)"),
              std::string::npos)
        << user_text(quiz_bodies[0]);
  }

  auto asked = narratives();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(user_text(asked[0]).starts_with(
      "You are a senior engineer teaching a junior developer after a coding mission.\n\nMission digest:\nGoal: Fix add "
      "in calc.py\n"));
  EXPECT_NE(user_text(asked[0]).find("\n- Output English.\n"), std::string::npos);
}

// A task tree from before the mission holding a decided choice and a step already done
// that names calc.py: the retrospective shows both under their stages.
TEST_F(MissionLearning, TheTreeShowsTheTasksDecisionsAndPlan) {
  // The rows must exist before the mission starts. The choice d1 should come back as r_choice_1,
  // numbered by position, and the step s1 as r_plan_s1, named after its row.
  h.exec(
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, chosen_option, sequence) VALUES "
      "('d1', 't1', 'Where is the bug?', 'choice', 'completed', 'calc.py', 0);"
      "INSERT INTO task_nodes (id, task_id, label, node_type, status, files_json, sequence) VALUES "
      "('s1', 't1', 'Fix add()', 'execution', 'completed', '[\"calc.py\"]', 1)");
  script({{{"read_file", {{"path", "calc.py"}}}},
          {{"edit_file", {{"path", "calc.py"}, {"old_text", "return a - b"}, {"new_text", "return a + b"}}}},
          {{"task_complete", {{"summary", "Fixed."}}}}},
         "[]");
  auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
  ASSERT_TRUE(r) << r.error();
  // The first update is enough here: the scripted narrative is an empty array, so the texts
  // checked below come from the tree builder.
  ASSERT_TRUE(h.events->wait_for("retrospective-tree-updated", kLimit));
  auto nodes = h.call("get_retrospective_nodes", {{"taskId", "t1"}});
  ASSERT_TRUE(nodes) << nodes.error();
  std::vector<std::string> ids;
  for (const auto& n : *nodes) ids.push_back(n["id"]);
  // There is no r_unplanned_code this time, because the edit of calc.py matches the file listed by
  // step s1.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"r_root", "r_decisions", "r_choice_1", "r_implement", "r_plan_s1", "r_outcome"}));
  // Index 2 is r_choice_1 and index 4 is r_plan_s1 in the order just checked. The read of calc.py
  // came first and names the same file, yet the step is credited to edit_file.
  EXPECT_EQ((*nodes)[2]["result"], "Chose: calc.py");
  EXPECT_EQ((*nodes)[4]["result"], "Marked completed on the plan.");
  EXPECT_EQ((*nodes)[4]["source_tool"], "edit_file");
}

// The model never completes its first answer, so the mission is still waiting on it when the
// cancel arrives.
TEST_F(MissionLearning, CancelledMissionGetsNeitherRetrospectiveNorQuiz) {
  h.server.respond(kChat, [](const RecordedRequest&) -> std::optional<FakeReply> { return stall_headers(); });
  auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
  ASSERT_TRUE(r) << r.error();
  // Cancelling only after "running" has been seen makes sure a live mission is stopped, not one
  // that has yet to start.
  ASSERT_TRUE(h.events->wait_for(
      "mission-status", [](const ojson& p) { return p.value("status", "") == "running"; }, kLimit));
  ASSERT_TRUE(h.call("cancel_mission", {{"taskId", "t1"}}));
  ASSERT_TRUE(h.events->wait_for(
      "mission-status", [](const ojson& p) { return p.value("status", "") != "running"; }, kLimit));
  // Lets the held responses go once the mission has left "running"; the checks for missing events,
  // review and files come after that.
  h.server.release_stalls();
  EXPECT_TRUE(h.events->named("retrospective-tree-updated").empty());
  EXPECT_TRUE(h.events->named("learning-reference").empty());
  auto review = h.call("get_task_review", {{"taskId", "t1"}});
  ASSERT_TRUE(review) << review.error();
  EXPECT_TRUE(review->is_null());
  EXPECT_FALSE(fs::exists(ws / ".varnel/brain/retrospective_tree.md"));
}

}  // namespace
}  // namespace mission_learning
