// Whole missions against the strict fake model: the scope-drift nudge of the tool round
// (once per run, reset by progress), a completion gate the model cannot satisfy (a
// document the goal's wording alone asks for) ending the mission instead of running to
// the cap, and the desktop notification at the end through the desktop's own program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "app/bridge_client.hpp"
#include "context/summary_request.hpp"
#include "store/db_state.hpp"
#include "support/files.hpp"
#include "support/mission_harness.hpp"
#include "support/mission_script.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace round_endings {
namespace {

constexpr auto kLimit = std::chrono::seconds(90);  // bounds a hung run only

using Turn = std::vector<Call>;

Call read(const std::string& path) { return {"read_file", {{"path", path}}}; }
Call complete(const std::string& summary) { return {"task_complete", {{"summary", summary}}}; }

class RoundEndings : public ::testing::Test {
 protected:
  void SetUp() override {
    isolate_git(env);
    h.server.set_strict(true);
    h.seed_chat_model();
    ws = h.home.path() / "ws";
    fs::create_directories(ws / "src");
    std::ofstream(ws / "src/app.ts") << "export const mean = (xs: number[]) => xs[0];\n";
  }
  void TearDown() override { (void)h.call("cancel_mission", {{"taskId", id}}); }
  // A task of its own (and conversation) for each mission a test runs.
  void task(const std::string& goal, const std::string& task_id = "t1") {
    id = task_id;
    h.exec("INSERT INTO conversations (id, title) VALUES ('c-" + id +
           "', 't');"
           "INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('" +
           id + "', 'c-" + id + "', '" + goal + "', 'pending')");
  }
  // The mission's requests (those offering task_complete) get the turns in order, the
  // last again past the end; others (the memory extraction) a reply with nothing in it.
  // `before(n)` runs as request n arrives, before it is answered.
  void script(std::vector<Turn> turns, std::function<void(std::size_t)> before = {}) {
    h.server.respond(kChat,
                     [this, turns = std::move(turns),
                      before = std::move(before)](const RecordedRequest& req) -> std::optional<FakeReply> {
                       auto body = req.json_body();
                       if (!offers_completion(body)) {
                         if (!summary.empty() && body["messages"][0]["content"] == context::kSummarizerSystemPrompt)
                           return json_reply(chat_reply(summary));
                         return json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})"));
                       }
                       std::size_t n = 0;
                       {
                         std::lock_guard lk(mu);
                         n = bodies.size();
                         bodies.push_back(body);
                       }
                       if (before) before(n);
                       if (overflows.contains(n))
                         return error_status(400, R"({"error": {"message": "This model's maximum context length is )"
                                                  R"(128000 tokens.", "code": "context_length_exceeded"}})");
                       return calls_turn(turns[std::min(n, turns.size() - 1)], turn_ids(static_cast<int>(n)));
                     });
  }
  void run_mission() {
    auto r = h.call("start_mission", {{"taskId", id}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(h.events->wait_for(
        "mission-status", [](const ojson& p) { return p.value("status", "") != "running"; }, kLimit));
    // The end's last step: everything before it (task.md, the notification) is done.
    ASSERT_TRUE(eventually(
        [&] {
          auto notes = system_messages();
          return std::find(notes.begin(), notes.end(), "✅ Task completed! Continue the conversation to iterate.") !=
                 notes.end();
        },
        kLimit));
  }
  std::vector<std::string> system_messages() {
    auto g = h.db().lock();
    auto r =
        g->conn().query_list("SELECT content FROM messages WHERE conversation_id = ?1 AND role = 'system' ORDER BY id",
                             {"c-" + id}, [](const store::Row& row) { return row.text(0); });
    return r ? *r : std::vector<std::string>{};
  }
  // The user messages of request `i` that start with `prefix`.
  std::vector<std::string> user_texts(std::size_t i, const std::string& prefix) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    if (i >= bodies.size()) return out;
    for (const auto& m : bodies[i]["messages"])
      if (m.value("role", "") == "user" && m["content"].is_string() &&
          m["content"].get<std::string>().starts_with(prefix))
        out.push_back(m["content"]);
    return out;
  }
  std::vector<std::string> tool_answers(std::size_t i) {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    if (i < bodies.size())
      for (const auto& m : bodies[i]["messages"])
        if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    return out;
  }
  std::size_t requests() {
    std::lock_guard lk(mu);
    return bodies.size();
  }

  ScopedEnv env;
  std::string summary;              // the summarizer's answer; empty: the fixture's reply for other requests
  std::set<std::size_t> overflows;  // the mission's requests answered with a context overflow
  std::mutex mu;                    // declared before the harness: the fake model's threads write below
  std::vector<json> bodies;
  MissionHarness h;
  fs::path ws;
  std::string id = "t1";
};

const std::string kNudge =
    "⚠️ SCOPE DRIFT: You've now read 6 different files OUTSIDE the current step's declared scope ([\"src/app.ts\", "
    "\"lib/\\\"q\\\".ts\"]) without making any concrete change or recording new evidence. Reading more files is "
    "unlikely to help. Form a concrete hypothesis from what you already know and ACT on it: make the edit, run a "
    "command, or gather a real fact (inspect_webpage / fetch_api_response / logs). If the scope itself is wrong, "
    "update the plan instead of browsing.";

TEST_F(RoundEndings, ScopeDriftNudgesOncePerRunUntilProgress) {
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    std::vector<std::size_t> nudged_in;  // the first request that carries the nudge, if any
  };
  const Call write{"write_file", {{"path", "notes.txt"}, {"content", "found it\n"}}};
  const std::vector<Case> cases = {
      {"six off-scope reads over two rounds, the declared file not among them; never again",
       {{read("a.txt"), read("b.txt"), read("src/app.ts")},
        {read("c.txt"), read("d.txt"), read("e.txt"), read("f.txt")},
        {read("g.txt")},
        {read("h.txt")},
        {complete("Looked around.")}},
       {2}},
      {"a write empties the set: five before it and five after make no nudge",
       {{read("a.txt"), read("b.txt"), read("c.txt"), read("d.txt"), read("e.txt")},
        {write},
        {read("f.txt"), read("g.txt"), read("h.txt"), read("a.txt"), read("b.txt")},
        {complete("Wrote notes.")}},
       {}},
  };
  // Text files to browse; they also count as documents, so only this test has them.
  for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt", "h.txt"})
    std::ofstream(ws / f) << "line of " << f << "\n";
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      bodies.clear();
    }
    h.events->clear();
    task("Tidy the notes", "t" + std::to_string(++k));
    h.exec(R"(INSERT INTO task_nodes (id, task_id, label, node_type, status, files_json, sequence) VALUES ('n1', ')" +
           id + R"(', 'Fix app', 'step', 'active', '["src/app.ts", "lib/\"q\".ts"]', 1))");
    script(c.turns);
    ::testing::internal::CaptureStdout();
    run_mission();
    auto out = ::testing::internal::GetCapturedStdout();
    std::size_t nudges = 0;
    for (std::size_t i = 0; i < requests(); ++i) {
      auto found = user_texts(i, "⚠️ SCOPE DRIFT");
      if (!c.nudged_in.empty() && i >= c.nudged_in.front()) {
        ASSERT_EQ(found.size(), 1u) << "request " << i;
        EXPECT_EQ(found[0], kNudge);
      } else {
        EXPECT_TRUE(found.empty()) << "request " << i;
      }
    }
    for (const auto& m : system_messages()) nudges += m.starts_with("⚠️ Scope drift:");
    EXPECT_EQ(nudges, c.nudged_in.size());
    auto notes = system_messages();
    if (!c.nudged_in.empty()) {
      EXPECT_NE(
          std::find(notes.begin(), notes.end(), "⚠️ Scope drift: 6 off-scope files read — nudging agent to act."),
          notes.end());
      EXPECT_NE(out.find("[VR-Breadth] ⚠️ 6 distinct off-scope files read with no concrete progress\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(out.find("[VR-Breadth]"), std::string::npos);
    }
    (void)h.call("cancel_mission", {{"taskId", id}});
  }
}

// "report" makes a document mission of a goal that only fixes code; the project has no
// document, so the gate's refusal can never be met once the fix is written.
// The user's newest message reaches the model once as feedback, not again every round; one
// the user sends while the mission runs is added once too.
TEST_F(RoundEndings, EachUserMessageIsFedBackOnce) {
  std::ofstream(ws / "a.txt") << "a note\n";
  task("Tidy the notes");
  script({{read("a.txt")}, {read("a.txt")}, {read("a.txt")}, {read("a.txt")}, {complete("Looked around.")}},
         [this](std::size_t n) {
           if (n == 1)
             h.exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c-t1', 'user', 'keep it short')");
         });
  run_mission();
  ASSERT_EQ(requests(), 5u);
  const std::vector<std::string> goal{"[USER FEEDBACK]: Tidy the notes"};
  EXPECT_EQ(user_texts(0, "[USER FEEDBACK]"), goal);
  EXPECT_EQ(user_texts(1, "[USER FEEDBACK]"), goal);
  const std::vector<std::string> both{goal[0], "[USER FEEDBACK]: keep it short"};
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(user_texts(i, "[USER FEEDBACK]"), both) << "request " << i;
}

// A message the user sends over the bridge is fed back before a summary compaction; the
// rebuilt conversation carries it again (once), as it does every later request.
TEST_F(RoundEndings, TheUsersMessageIsFedBackAgainAfterASummaryCompaction) {
  auto bridge = h.listen_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  summary = "## Goal\nWrite the data files.\n## Progress\n### Done\n- [CREATED] data1.txt, data2.txt";
  task("Write the data files");
  // About 100,000 characters each: the third request is past the summary's trigger.
  auto big = [](int i) {
    return Call{"write_file", {{"path", "data" + std::to_string(i) + ".txt"}, {"content", std::string(100000, 'x')}}};
  };
  HttpReply sent;
  script({{big(1)}, {big(2)}, {read("data1.txt")}, {read("data2.txt")}, {complete("Wrote the files.")}},
         [&](std::size_t n) {
           if (n == 0)
             sent = post_ipc(bridge->port, bridge->token, "send_mission_message",
                             json{{"taskId", id}, {"content", "keep it short"}, {"mode", "agent"}}.dump());
         });
  run_mission();
  EXPECT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(h.server.violations(), std::vector<std::string>{});
  ASSERT_EQ(requests(), 5u);
  std::size_t compacted = 0;
  for (std::size_t i = 1; i < requests(); ++i) {
    bool checkpoint = false;
    {
      std::lock_guard lk(mu);
      for (const auto& m : bodies[i]["messages"])
        checkpoint |=
            m["content"].is_string() && m["content"].get<std::string>().starts_with("[SESSION CHECKPOINT #1]");
    }
    if (checkpoint && !compacted) compacted = i;
    EXPECT_EQ(user_texts(i, "[USER FEEDBACK]: keep"), std::vector<std::string>{"[USER FEEDBACK]: keep it short"})
        << "request " << i;
  }
  EXPECT_GE(compacted, 2u) << "no request after a summary compaction";
  auto notes = system_messages();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "🗜️ Compacting context #1..."), notes.end());
}

// The reactive cut of a context overflow keeps only the conversation's tail: the user's
// newest message, cut with the rest, is fed back again and reaches every later request.
TEST_F(RoundEndings, TheUsersMessageIsFedBackAgainAfterAReactiveCut) {
  task("Tidy the notes");
  overflows = {4, 8};
  // A note of its own each round: every read gains something.
  std::vector<Turn> turns;
  for (int i = 0; i < 11; ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    std::ofstream(ws / name) << "note " << i << "\n";
    turns.push_back({read(name)});
  }
  turns.push_back({complete("Looked around.")});
  script(turns, [this](std::size_t n) {
    if (n == 1)
      h.exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c-t1', 'user', 'keep it short')");
  });
  run_mission();
  EXPECT_EQ(h.server.violations(), std::vector<std::string>{});
  ASSERT_EQ(requests(), 12u);
  std::size_t cut = 0;
  for (std::size_t i = 2; i < requests(); ++i) {
    cut += !user_texts(i, "[Context compacted: ").empty();
    EXPECT_EQ(user_texts(i, "[USER FEEDBACK]: keep"), std::vector<std::string>{"[USER FEEDBACK]: keep it short"})
        << "request " << i;
  }
  EXPECT_GE(cut, 6u) << "the requests after the cuts";
  auto notes = system_messages();
  EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                          [](const std::string& t) { return t.starts_with("🔄 Context auto-compacted: "); }),
            2);
}

TEST_F(RoundEndings, AnUnmetDocumentRefusalEndsTheMissionOnItsThirdTime) {
  env.set("VR_HEADLESS", "1");  // repeated refusals pause a mission with a user to ask
  task("The tests report a wrong mean; fix the averaging");
  const Call fix{"write_file",
                 {{"path", "src/app.ts"},
                  {"content", "export const mean = (xs: number[]) => xs.reduce((a, b) => a + b, 0) / xs.length;\n"}}};
  script({{read("src/app.ts")}, {fix}, {complete("Fixed the mean.")}});
  run_mission();
  ASSERT_EQ(requests(), 5u);
  EXPECT_FALSE(tool_answers(2).back().starts_with("🛡️")) << tool_answers(2).back();
  for (std::size_t i = 3; i < 5; ++i) {
    auto answers = tool_answers(i);
    ASSERT_EQ(answers.size(), i);
    EXPECT_TRUE(answers.back().starts_with("Error: No deliverable file found in workspace.\n\n")) << answers.back();
  }
  const std::string refusal = tool_answers(4).back();
  auto notes = system_messages();
  EXPECT_NE(
      std::find(notes.begin(), notes.end(),
                "⚠️ task_complete refused 3 times for the same reason — mission ended without the document."),
      notes.end());
  auto task_md = slurp(ws / ".varnel/brain/task.md");
  EXPECT_NE(task_md.find("## Summary\n" + refusal), std::string::npos) << task_md;
}

// An output that still fails its check is no finished work: the refusal goes on past the
// third time, and once a document is there the check and its attempts run as on any mission.
TEST_F(RoundEndings, AnUnmetDocumentRefusalWithFailingOutputGoesOn) {
  env.set("VR_HEADLESS", "1");  // repeated refusals pause a mission with a user to ask
  task("The tests report a wrong mean; fix the averaging");
  const Call image{"write_file", {{"path", "chart.svg"}, {"content", "<svg/>"}}};
  const Call done = complete("Fixed the mean.");
  script({{image},
          {done},
          {done},
          {done},
          {done},
          {{"write_file", {{"path", "notes.md"}, {"content", "# Mean\n"}}}},
          {done},
          {done},
          {done}});
  run_mission();
  ASSERT_EQ(requests(), 9u);
  for (std::size_t i = 2; i <= 5; ++i)
    EXPECT_TRUE(tool_answers(i).back().starts_with("Error: No deliverable file found in workspace.\n\n")) << i;
  for (std::size_t i = 7; i <= 8; ++i)
    EXPECT_NE(tool_answers(i).back().find("chart.svg is suspiciously small (6B)"), std::string::npos) << i;
  for (const auto& m : system_messages()) EXPECT_EQ(m.find("mission ended without the document"), std::string::npos);
  auto task_md = slurp(ws / ".varnel/brain/task.md");
  EXPECT_NE(task_md.find("## Summary\n⚠️ Completed (verification inconclusive after 2 checks): Fixed the mean."),
            std::string::npos)
      << task_md;
}

// A code change whose project build passed in the sandbox is work done too, even beside
// an output that fails its own check: the third refusal ends the mission.
TEST_F(RoundEndings, AnUnmetDocumentRefusalEndsAfterTheProjectsBuildPassed) {
  env.set("VR_HEADLESS", "1");
  std::ofstream(ws / "package.json") << R"({"name":"m","version":"1.0.0","scripts":{"build":"true"}})";
  task("The tests report a wrong mean; fix the averaging");
  const Call image{"write_file", {{"path", "chart.svg"}, {"content", "<svg/>"}}};
  const Call fix{"write_file", {{"path", "src/app.ts"}, {"content", "export const mean = (xs: number[]) => xs[1];\n"}}};
  script({{read("src/app.ts")}, {image, fix}, {complete("Fixed the mean.")}});
  ::testing::internal::CaptureStderr();
  run_mission();
  auto out = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(requests(), 5u);
  EXPECT_NE(out.find("Verifying Node project: npm run build"), std::string::npos) << out;
  auto notes = system_messages();
  EXPECT_NE(
      std::find(notes.begin(), notes.end(),
                "⚠️ task_complete refused 3 times for the same reason — mission ended without the document."),
      notes.end());
}

TEST_F(RoundEndings, ADocumentWrittenAfterTwoRefusalsCompletesAsUsual) {
  // The desktop's notification program, standing in for libnotify's: it keeps its arguments.
  const fs::path bin = h.home.path() / "bin", seen = h.home.path() / "notified";
  fs::create_directories(bin);
  std::ofstream(bin / "notify-send") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << seen.string() << "'\n";
  fs::permissions(bin / "notify-send", fs::perms::owner_all);
  env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  task("The tests report a wrong mean; fix the averaging");
  script({{complete("Fixed the mean.")},
          {complete("Fixed the mean.")},
          {{"write_file", {{"path", "notes.md"}, {"content", "# Mean\nFixed.\n"}}}},
          {complete("Fixed the mean.")}});
  run_mission();
  EXPECT_EQ(requests(), 4u);
  auto task_md = slurp(ws / ".varnel/brain/task.md");
  EXPECT_NE(task_md.find("## Summary\nFixed the mean."), std::string::npos) << task_md;
  for (const auto& m : system_messages()) EXPECT_EQ(m.find("mission ended without the document"), std::string::npos);
  EXPECT_EQ(
      slurp(seen),
      "--app-name=Varnel\n--\nTask Completed\nMission 'The tests report a wrong mean; fix the averaging' finished.\n");
}

}  // namespace
}  // namespace round_endings
