// Delegation through a whole mission: the shell's start_mission against the fake
// chat-completions server in strict mode, two specialists started in one turn. The
// specialists' first model calls meet at a latch, so they can only succeed by running
// side by side.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "app/mission_turns.hpp"
#include "ipc/call.hpp"
#include "dispatch/tool_backend.hpp"
#include "mission/mission_services.hpp"
#include "sandbox/workspace_lock.hpp"
#include "store/db_state.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = std::chrono::seconds(30);  // bounds a hung run only

// The chat-completions format carries `arguments` as JSON text inside a string, so args is dumped
// here instead of being nested as an object.
json call_of(const std::string& id, const std::string& name, const json& args) {
  return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}

// The specialist a request belongs to ("" for the mission's own calls) and how many
// replies it has had.
std::pair<std::string, int> specialist_of(const json& body) {
  // The name is cut from the system prompt: in "You are coder (Specialist)" the prefix takes 8
  // characters and the marker starts at 13, so substr(8, 5) gives "coder". The turn number is the
  // count of assistant messages already in the request. Handlers can thus pick a reply from the
  // request alone, without shared counters, while two specialists call at once.
  const auto& msgs = body["messages"];
  std::string sys = msgs.empty() ? "" : msgs[0].value("content", "");
  if (!sys.starts_with("You are ") || sys.find(" (Specialist)") == std::string::npos) return {"", 0};
  int turns = 0;
  for (const auto& m : msgs) turns += m.value("role", "") == "assistant";
  return {sys.substr(8, sys.find(" (Specialist)") - 8), turns};
}

// Holds each arrival until `n` have arrived; true when they met within the limit.
class Latch {
 public:
  explicit Latch(int n) : left_(n) {}
  // With n = 2 the first arrival lowers the count to 1 and sleeps; the second lowers it to 0,
  // wakes the first and returns at once because the condition already holds. Arrivals after that
  // take the count below zero and pass straight through, hence the test for <= 0. False means
  // kLimit ran out first.
  bool arrive_and_wait() {
    std::unique_lock lk(mu_);
    if (--left_ <= 0) cv_.notify_all();
    return cv_.wait_for(lk, kLimit, [&] { return left_ <= 0; });
  }
  // Watches without arriving, so the test's own thread can wait for the handlers, or a handler for
  // the test, without changing the count.
  bool wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kLimit, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// A workspace with two agents and one pending task. Tests install a handler with respond() that
// answers the specialists and returns nullopt for the mission's own calls, which then take the
// queued replies. Handler and queue must be ready before start().
class Delegation : public ::testing::Test {
 protected:
  void SetUp() override {
    h.server.set_strict(true);
    h.seed_chat_model();
    ws = h.home.path() / "ws";
    fs::create_directories(ws);
    std::ofstream(ws / "varnel.json")
        << R"({"features": {"delegation_manifest_v2": true, "mutation_receipts_v2": true, "turn_diff_v2": true}})";
    // The coder has no tools_allow, while the reviewer is held to two read-only tools; the first
    // test uses that difference to have one specialist write and the other refused.
    h.exec(
        "INSERT INTO agents (name, role_description) VALUES ('coder', 'Writes code');"
        "INSERT INTO agents (name, role_description, tools_allow) VALUES "
        "('reviewer', 'Reviews work', '[\"list_directory\", \"read_file\"]');"
        "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES "
        "('t1', 'c1', 'Add a greeting file and have it reviewed', 'pending')");
  }
  // The mission's first reply delegates twice in one turn.
  void delegate_twice(const std::string& second_agent = "reviewer",
                      const std::string& second_task = "Review only: check the layout") {
    // The ids d1 and d2 fix the call order that the answers are checked against. A test that needs
    // two writers replaces the second agent and its task.
    h.server.script(
        kChat,
        calls_turn(
            {{"delegate_to_agent",
              {{"agent_name", "coder"}, {"task_description", "Add hello.txt saying hi"}, {"context", "new file"}},
              "d1"},
             {"delegate_to_agent",
              {{"agent_name", second_agent}, {"task_description", second_task}, {"context", ""}},
              "d2"}}));
  }
  // Queue this after delegate_twice(), since scripted replies are used up in order. The standing
  // reply serves mission calls made after the completion.
  void finish_mission() {
    h.server.script(kChat, tool_turn("c", "task_complete", {{"summary", "Both done."}}));
    h.server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  }
  void start() {
    auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
  }
  bool mission_ended() {
    return h.events->wait_for(
        "mission-status", [](const ojson& p) { return p.value("status", "") != "running"; }, kLimit);
  }
  // A failed call is recorded with EXPECT, as ASSERT cannot be used in a function that returns a
  // value, and an empty list is handed back.
  std::vector<ojson> subtasks() {
    auto r = h.call("get_delegation_subtasks", {{"taskId", "t1"}});
    EXPECT_TRUE(r) << r.error();
    return r ? std::vector<ojson>(r->begin(), r->end()) : std::vector<ojson>{};
  }
  // Counts the matching update events so far and polls until there are at least n, so events that
  // arrive after the mission's end status are not missed. It counts events, not distinct subtasks.
  bool final_event(const std::string& status, std::size_t n) {
    return eventually([&] {
      std::size_t k = 0;
      for (const auto& e : h.events->named("delegation-subtask-update")) k += e.value("status", "") == status;
      return k >= n;
    });
  }

  MissionHarness h;
  fs::path ws;
};

TEST_F(Delegation, TwoSpecialistsRunSideBySideAndTheirAnswersReturnInCallOrder) {
  Latch met(2);
  // Atomic because the handler runs on the server's threads; it is cleared when a first call waits
  // out the limit alone.
  std::atomic<bool> together{true};
  h.server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    auto [who, turns] = specialist_of(req.json_body());
    if (who.empty()) return std::nullopt;
    if (turns == 0 && !met.arrive_and_wait()) together = false;
    if (who == "coder")
      return json_reply(turns == 0 ? chat_reply("", json::array({call_of("p1", "apply_patch",
                                                                         {{"patch",
                                                                           "*** Begin Patch\n*** Add File: "
                                                                           "hello.txt\n+hi\n*** End Patch"}})}))
                                   : chat_reply("Added hello.txt"));
    // r2 asks for a tool outside the reviewer's list in the same reply as an allowed one, so the
    // refusal is tested next to a call that goes through.
    return json_reply(
        turns == 0 ? chat_reply("", json::array({call_of("r1", "list_directory", {{"path", "."}}),
                                                 call_of("r2", "write_file", {{"path", "x.txt"}, {"content", "no"}})}))
                   : chat_reply("Layout is fine"));
  });
  delegate_twice();
  finish_mission();
  start();
  ASSERT_TRUE(mission_ended());
  EXPECT_TRUE(together) << "the specialists did not run at the same time";

  // Both rows end completed with the specialist's answer, banner and receipt.
  auto rows = subtasks();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, ojson> by_agent;
  for (auto& r : rows) by_agent[r["owner_agent"]] = r;
  for (const auto* who : {"coder", "reviewer"}) {
    const auto& r = by_agent[who];
    EXPECT_EQ(r["status"], "completed") << who;
    std::string result = r["result"];
    EXPECT_NE(result.find("[DELEGATION_RETURNED]"), std::string::npos) << who;
    EXPECT_NE(result.find("[DELEGATION_RECEIPT]"), std::string::npos) << who;
  }
  EXPECT_NE(by_agent["coder"]["result"].get<std::string>().find("hello.txt (patch) before=cbf29ce484222325 after="),
            std::string::npos);
  EXPECT_NE(by_agent["reviewer"]["result"].get<std::string>().find("changed_files: (none recorded)"),
            std::string::npos);
  EXPECT_TRUE(final_event("completed", 2));
  std::ifstream in(ws / "hello.txt");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "hi\n");

  // The patch's operation-log row carries its mutation group.
  {
    auto g = h.db().lock();
    ASSERT_TRUE(g);
    auto n = g->conn().query_one(
        "SELECT COUNT(*) FROM operation_log WHERE task_id = 't1' AND tool_name = 'apply_patch' AND group_id LIKE "
        "'mgr_%'",
        {}, [](const store::Row& r) { return r.i64(0); });
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
  }

  // The reviewer saw only its allowed tools and was refused the write.
  bool checked_tools = false, refused = false;
  std::optional<json> mission_second;
  int mission_calls = 0;
  for (const auto& req : h.server.requests_to(kChat)) {
    auto body = req.json_body();
    auto [who, turns] = specialist_of(body);
    if (who == "reviewer" && turns == 0) {
      std::set<std::string> names;
      for (const auto& t : body["tools"]) names.insert(t["function"]["name"].get<std::string>());
      EXPECT_EQ(names, (std::set<std::string>{"list_directory", "read_file"}));
      checked_tools = true;
    }
    // The reviewer's second request is the first that carries the answers to its own calls, so the
    // refusal of r2 is looked for there.
    if (who == "reviewer" && turns == 1)
      for (const auto& m : body["messages"])
        if (m.value("tool_call_id", "") == "r2")
          refused = m["content"].get<std::string>().starts_with("BLOCKED: tool 'write_file' is not available");
    // ++mission_calls is reached for mission requests that offer tools and no others, because &&
    // stops earlier. The count is 1 on the first request, where the roster is checked below, and 2
    // on the one that returns both answers.
    if (who.empty() && body.contains("tools") && ++mission_calls == 2) mission_second = body;
    if (who.empty() && mission_calls == 1 && body.contains("tools")) {
      std::string sys = body["messages"][0]["content"];
      EXPECT_NE(sys.find("## YOUR TEAM (delegation roster)"), std::string::npos);
      EXPECT_NE(sys.find("  - **coder**: Writes code\n  - **reviewer**: Reviews work"), std::string::npos);
    }
  }
  EXPECT_TRUE(checked_tools);
  EXPECT_TRUE(refused);
  // The mission's next request answers both calls, in call order, before any user note.
  ASSERT_TRUE(mission_second);
  const auto& msgs = (*mission_second)["messages"];
  std::size_t at = 0;
  while (at < msgs.size() && !(msgs[at].value("role", "") == "assistant" && msgs[at].contains("tool_calls"))) ++at;
  // If no assistant message with calls was found, `at` equals the size and this fails before
  // anything is indexed. Otherwise the message at `at` must be followed by d1, d2 and a user note.
  ASSERT_LT(at + 3, msgs.size());
  EXPECT_EQ(msgs[at + 1]["tool_call_id"], "d1");
  EXPECT_EQ(msgs[at + 2]["tool_call_id"], "d2");
  // Each answer carries its own specialist's attributed changes only.
  std::string coder_answer = msgs[at + 1]["content"], reviewer_answer = msgs[at + 2]["content"];
  auto diff_at = coder_answer.find("\n\n[SPECIALIST TURN DIFF]\n");
  ASSERT_NE(diff_at, std::string::npos);
  // Searching from diff_at skips the answer text above it, where the specialist's own reply,
  // "Added hello.txt", also names the file.
  EXPECT_NE(coder_answer.find("hello.txt", diff_at), std::string::npos);
  EXPECT_EQ(reviewer_answer.find("[SPECIALIST TURN DIFF]"), std::string::npos);
  EXPECT_EQ(msgs[at + 3]["role"], "user");
  EXPECT_TRUE(msgs[at + 3]["content"].get<std::string>().starts_with("Specialist returned."));
  EXPECT_EQ(h.server.violations(), std::vector<std::string>{});
}

TEST_F(Delegation, CancellingTheMissionStopsBothSpecialists) {
  Latch arrived(2);
  h.server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    if (specialist_of(req.json_body()).first.empty()) return std::nullopt;
    // Both calls are held until the second arrives and are then stalled, so both specialists are
    // inside a model call when the cancel comes.
    arrived.arrive_and_wait();
    return stall_headers();
  });
  // No finishing replies are queued: the mission is cancelled while it still waits for its
  // specialists.
  delegate_twice();
  start();
  ASSERT_TRUE(arrived.wait());
  auto r = h.call("cancel_mission", {{"taskId", "t1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(final_event("cancelled", 2));
  ASSERT_TRUE(eventually([&] {
    auto rows = subtasks();
    return rows.size() == 2 && rows[0]["status"] == "cancelled" && rows[1]["status"] == "cancelled";
  }));
  for (const auto& row : subtasks()) EXPECT_EQ(row["failure_reason"], "CANCELLED");
  EXPECT_EQ(h.server.violations(), std::vector<std::string>{});
}

}  // namespace

TEST_F(Delegation, ACrashedSpecialistStillAnswersItsCall) {
  // Throws from whatever tool is run, so the exception starts inside the specialist's own work and
  // must be turned into a failed subtask there.
  struct Throwing final : dispatch::ToolBackend {
    protocol::ToolOutcome execute_tool(const std::string&, const json&, const std::string&, const std::string&,
                                       const platform::CancelToken&) override {
      throw std::runtime_error("tool blew up");
    }
  };
  // Must come before start(), so that the mission picks up the throwing backend.
  h.state().put(app::mission_services(nullptr, std::make_shared<Throwing>()));
  h.server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    auto [who, turns] = specialist_of(req.json_body());
    if (who.empty()) return std::nullopt;
    if (who == "reviewer")
      return json_reply(turns == 0 ? chat_reply("", json::array({call_of("r1", "read_file", {{"path", "a"}})}))
                                   : chat_reply("never reached"));
    return json_reply(turns == 0 ? chat_reply("", json::array({call_of("p1", "list_directory", {{"path", "."}})}))
                                 : chat_reply("never reached"));
  });
  delegate_twice();
  finish_mission();
  start();
  ASSERT_TRUE(mission_ended());
  for (const auto& row : subtasks()) {
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["failure_reason"], "specialist task panicked");
  }
  EXPECT_TRUE(final_event("failed", 2));
  std::optional<json> second;
  for (const auto& req : h.server.requests_to(kChat)) {
    auto body = req.json_body();
    // The wanted request is found by its failure marker rather than by position; when several
    // carry it, the last one is kept.
    if (specialist_of(body).first.empty() && body["messages"].dump().find("[DELEGATION_FAILED]") != std::string::npos)
      second = body;
  }
  ASSERT_TRUE(second);
  std::string dump = (*second)["messages"].dump();
  EXPECT_NE(dump.find("[DELEGATION_FAILED]\\nagent: coder\\nreason: specialist task panicked"), std::string::npos);
  EXPECT_NE(dump.find("The delegated specialist failed. Complete the subtask yourself"), std::string::npos);
  EXPECT_EQ(h.server.violations(), std::vector<std::string>{});
}

TEST_F(Delegation, WritingSpecialistsOfOneWorkspaceTakeTurns) {
  // A latch of 1 opens on a single arrival: first_arrived tells the test that a writer has reached
  // the model, and release lets the test hold that writer there.
  Latch first_arrived(1), release(1);
  std::mutex mu;
  std::vector<std::pair<std::string, int>> order;  // the specialists' model calls as they arrive
  h.server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    auto [who, turns] = specialist_of(req.json_body());
    if (who.empty()) return std::nullopt;
    bool first = false;
    {
      // The lock covers just the record. Waiting on the latches while holding it would block the
      // test's own look at `order`, which happens before the release.
      std::lock_guard lk(mu);
      first = order.empty();
      order.emplace_back(who, turns);
    }
    if (first) {
      first_arrived.arrive_and_wait();
      release.wait();
    }
    return json_reply(
        turns == 0
            ? chat_reply("", json::array({call_of("w", "write_file", {{"path", who + ".txt"}, {"content", who}})}))
            : chat_reply("Wrote " + who + ".txt"));
  });
  h.exec("INSERT INTO agents (name, role_description) VALUES ('writer', 'Writes text')");
  delegate_twice("writer", "Write writer.txt");
  finish_mission();
  start();
  ASSERT_TRUE(first_arrived.wait());
  // The other writer waits for the workspace's lock, so it has asked the model nothing yet.
  ASSERT_TRUE(eventually([&] { return sandbox::workspace_write_locks().queued(ws.string()) == 2; }));
  {
    // The first writer is still held in its handler, so a single entry means the second has not
    // called the model.
    std::lock_guard lk(mu);
    EXPECT_EQ(order.size(), 1u);
  }
  release.arrive_and_wait();
  ASSERT_TRUE(mission_ended());
  EXPECT_TRUE(final_event("completed", 2));
  std::lock_guard lk(mu);
  // Two writers with two calls each give four entries, for example coder 0, coder 1, writer 0,
  // writer 1. Either may go first, so the checks compare neighbours and name no agent.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].first, order[1].first);  // the first ran to its end before the second began
  EXPECT_EQ(order[2].first, order[3].first);
  EXPECT_NE(order[0].first, order[2].first);
  EXPECT_TRUE(fs::exists(ws / "coder.txt"));
  EXPECT_TRUE(fs::exists(ws / "writer.txt"));
  EXPECT_EQ(h.server.violations(), std::vector<std::string>{});
}

TEST_F(Delegation, ASpecialistThatOnlyTalksFailsAfterItsNudges) {
  h.server.respond(kChat, [&](const RecordedRequest& req) -> std::optional<FakeReply> {
    auto [who, turns] = specialist_of(req.json_body());
    if (who.empty()) return std::nullopt;
    if (who == "reviewer")
      return json_reply(turns == 0 ? chat_reply("", json::array({call_of("r1", "list_directory", {{"path", "."}})}))
                                   : chat_reply("fine"));
    // The one tool call the coder makes is a forbidden delegation. It is refused and does not
    // count as tool use, so the coder is still treated as having used none.
    if (turns == 0)
      return json_reply(
          chat_reply("  Thinking...  ", json::array({call_of("x", "delegate_to_agent", {{"agent_name", "coder"}})})));
    return json_reply(chat_reply("I would rather talk " + std::to_string(turns)));
  });
  delegate_twice();
  finish_mission();
  start();
  ASSERT_TRUE(mission_ended());
  std::map<std::string, ojson> by_agent;
  for (auto& r : subtasks()) by_agent[r["owner_agent"]] = r;
  EXPECT_EQ(by_agent["reviewer"]["status"], "completed");
  EXPECT_EQ(by_agent["coder"]["status"], "failed");
  // Request 0 gets the delegation, and requests 1, 2 and 3 get the texts ending in 1, 2 and 3. The
  // first two texts are nudged; the third ends the run, which makes 4 turns with 3 in the last
  // reply.
  EXPECT_EQ(by_agent["coder"]["failure_reason"],
            "Specialist returned text only with no tool use after 4 turns. Last reply: I would rather talk 3");
  std::vector<json> coder;
  for (const auto& req : h.server.requests_to(kChat))
    if (specialist_of(req.json_body()).first == "coder") coder.push_back(req.json_body()["messages"]);
  ASSERT_EQ(coder.size(), 4u);
  // The recursive call is refused, and the two text-only replies after it are nudged.
  EXPECT_EQ(coder[1].back()["content"], "ERROR: Recursive delegation not allowed.");
  for (std::size_t i : {2u, 3u})
    EXPECT_TRUE(coder[i].back()["content"].get<std::string>().starts_with(
        "You replied with text but used no tools yet. YOUR TASK: Add hello.txt saying hi"));
  EXPECT_EQ(h.server.violations(), std::vector<std::string>{});
}
