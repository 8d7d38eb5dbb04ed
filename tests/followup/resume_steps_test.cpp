// Resuming pending steps: order and texts by row id, a failed model call in one step,
// a cancel between steps, the tools a step may run, and the nothing-to-resume case.
#include "followup_fixture.hpp"
#include "sandbox/permissions.hpp"

namespace varnel::testing::followup {
namespace {

// The step ids have gaps, so a position in the list cannot pass for an id. Step 20 is already
// completed and must be neither run nor counted.
class Resume : public Followup {
 protected:
  void SetUp() override {
    // The base setup has to run first, because adding the task and its steps needs the fixture's
    // database.
    Followup::SetUp();
    add_task("Ship the notes");
    exec(
        "INSERT INTO task_steps (id, task_id, description, status) VALUES (12, 't1', 'read notes', 'pending'),"
        "(15, 't1', 'write summary', 'pending'), (19, 't1', 'check summary', 'pending'),"
        "(20, 't1', 'old one', 'completed')");
  }
  // The optional callback receives the token of the running turn, which is how a test cancels
  // while steps are being worked off.
  Status resume(const std::function<void(platform::CancelToken&)>& during = {}) {
    return run_turn(
        [&](turn::TurnServices& s, const platform::CancelToken& c) {
          return chat::resume_pending_steps(s, "t1", ws.string(), "carry on", c);
        },
        during);
  }
  // A NULL column reads as "<null>", which keeps it apart from an empty text. The column name is
  // pasted into the query because SQL cannot bind names as parameters.
  std::string step(int id, const char* column) {
    return one_text(std::string("SELECT COALESCE(") + column +
                    ", '<null>') FROM task_steps WHERE id = " + std::to_string(id));
  }
  // Turns each update into "status|step|message", for example "executing|12|Executing: read
  // notes", with "-" where the step id is null. Updates about chat messages are left out. The
  // others must all carry a step_id key, since a lookup in a const object does not create a
  // missing one.
  std::vector<std::string> updates() {
    std::vector<std::string> out;
    for (const auto& p : events.named("task-update"))
      if (p.value("status", "") != "message")
        out.push_back(p.value("status", "") + "|" +
                      (p["step_id"].is_null() ? "-" : std::to_string(p["step_id"].get<int>())) + "|" +
                      p.value("message", ""));
    return out;
  }
};

// The arguments are a string holding JSON, not an object, as in the chat format for tool calls.
// That also lets a test send arguments that cannot be parsed.
json call(const std::string& id, const std::string& name, const std::string& args) {
  return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}};
}

TEST_F(Resume, StepsRunInIdOrderAndAFailedCallFailsOnlyItsStep) {
  // One reply per step: step 12 ends through task_complete, step 15 gets an error from the server,
  // and step 19 ends with plain text.
  server.script(kChat, json_reply(chat_reply(
                           "", json::array({call("a", "list_directory", "{\"path\": \".\"}"),
                                            call("b", "task_complete", "{\"summary\": \"read it\"}"),
                                            call("c", "write_file", "{\"path\": \"no.txt\", \"content\": \"x\"}")}))));
  server.script(kChat, error_status(400, "bad request"));
  server.script(kChat, json_reply(chat_reply(std::string(300, 'k'))));
  // The resume as a whole succeeds even though one of its steps fails.
  ASSERT_TRUE(resume());

  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string prompt = bodies[0]["messages"][0]["content"];
  EXPECT_TRUE(
      prompt.starts_with("You are Tovak (Specialist). Role: Generalist orchestrator — coordinates the mission and "
                         "delegates specialized sub-tasks to your team\n\nPROJECT ARCHITECTURE:\n"))
      << prompt;
  EXPECT_NE(prompt.find("\n\nStep Objective: read notes\n\nYOUR WORKSPACE: " + ws.string() + "\n\nPROJECT MAP:\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with(
      "\n\nINSTRUCTIONS: Use tools to achieve the goal. When done, provide a summary of what you accomplished."));
  EXPECT_EQ(bodies[0]["messages"][1]["content"],
            "Execute this step: read notes\n\nContext from original task: carry on");
  // The write_file call stood behind task_complete in the same reply, so the calls after a
  // completion are not run.
  EXPECT_FALSE(fs::exists(ws / "no.txt"));

  EXPECT_EQ(step(12, "status"), "completed");
  // The result is the summary given to task_complete, as the reply itself had no text.
  EXPECT_EQ(step(12, "result"), "read it");
  EXPECT_EQ(step(15, "status"), "failed");
  EXPECT_EQ(step(19, "status"), "completed");
  EXPECT_EQ(step(19, "result"), std::string(300, 'k'));
  EXPECT_EQ(step(20, "status"), "completed");
  EXPECT_EQ(one_text("SELECT status FROM tasks WHERE id = 't1'"), "idle");

  auto system = messages_of("system");
  // One opening line, two lines for each of the three steps and one closing line make 8.
  ASSERT_EQ(system.size(), 8u);
  EXPECT_EQ(system[0], "▶️ Resuming 3 pending step(s)...");
  EXPECT_EQ(system[1], "▶️ Step 12: read notes");
  EXPECT_EQ(system[2], "✅ Step 12: read it");
  EXPECT_EQ(system[3], "▶️ Step 15: write summary");
  EXPECT_TRUE(system[4].starts_with("❌ Step 15: ")) << system[4];
  // The chat line is cut to 200 characters, while the step's row above keeps all 300.
  EXPECT_EQ(system[6], "✅ Step 19: " + std::string(200, 'k'));
  EXPECT_EQ(system[7], "✅ All resumed steps completed.");
  auto u = updates();
  ASSERT_EQ(u.size(), 8u);
  EXPECT_EQ(u[0], "running|-|Resuming pending steps...");
  EXPECT_EQ(u[1], "executing|12|Executing: read notes");
  EXPECT_EQ(u[2], "completed|12|✅ Step 12 done");
  EXPECT_EQ(u[4], "failed|15|❌ Step 15 failed");
  EXPECT_EQ(u[7], "idle|-|✅ Resumed steps completed.");
}

TEST_F(Resume, ACancelBetweenStepsKeepsTheRestPending) {
  platform::CancelToken* running = nullptr;
  // The cancel comes while the server is answering, so the step is stopped between two stages of
  // its work. The reply asks for a tool and never finishes the step: if the token is not known yet
  // at the first request, a later one cancels.
  server.respond(kChat, [&](const RecordedRequest&) -> std::optional<FakeReply> {
    if (running) running->cancel();
    return json_reply(chat_reply("", json::array({call("a", "list_directory", "{\"path\": \".\"}")})));
  });
  ASSERT_TRUE(resume([&](platform::CancelToken& token) { running = &token; }));
  // The interrupted step is marked failed with the cancel as its result. The steps behind it were
  // never started and stay pending, so they can be resumed later.
  EXPECT_EQ(step(12, "status"), "failed");
  EXPECT_EQ(step(12, "result"), "CANCELLED");
  EXPECT_EQ(step(15, "status"), "pending");
  EXPECT_EQ(step(19, "status"), "pending");
  EXPECT_EQ(one_text("SELECT status FROM tasks WHERE id = 't1'"), "idle");
  EXPECT_EQ(messages_of("system").back(), "✅ All resumed steps completed.");
}

TEST_F(Resume, CancelDuringAModelCallEndsTheStep) {
  server.script(kChat, stall_headers());
  ASSERT_TRUE(resume([&](platform::CancelToken& token) {
    // Waits until the request is in flight, so that the cancel has to break off the call itself
    // and not just stop the loop between calls.
    ASSERT_TRUE(server.wait_for_requests(1, 20s));
    token.cancel();
  }));
  EXPECT_EQ(step(12, "status"), "failed");
  EXPECT_EQ(step(15, "status"), "pending");
  server.release_stalls();
}

TEST_F(Resume, OnlyOfferedToolsRun) {
  // One call has an empty name, the other an unknown name and arguments that are not JSON. Both
  // get the same kind of refusal, so the name decides before the arguments matter.
  server.script(kChat,
                json_reply(chat_reply("", json::array({call("a", "", "{}"), call("b", "no_such_tool", "not json")}))));
  server.script(kChat, json_reply(chat_reply("fine")));
  // Answers the remaining steps, which play no part in the checks.
  server.always(kChat, json_reply(chat_reply("done")));
  ASSERT_TRUE(resume());
  auto bodies = chat_bodies();
  ASSERT_GE(bodies.size(), 2u);
  const json& msgs = bodies[1]["messages"];
  // System prompt, user message, the model's reply and one result for each of its two calls make
  // 5. The refusals go back to the model as tool results and the step carries on.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[3]["content"], "Error: tool '' is not offered in this step");
  EXPECT_EQ(msgs[4]["content"], "Error: tool 'no_such_tool' is not offered in this step");
}

TEST_F(Resume, TheProjectsPermissionRulesHoldWithNobodyToAsk) {
  // The rules must be in the workspace before the run starts. One tool is denied outright, and the
  // other would need a question to the user.
  put_file(ws / "varnel.json", R"({"permission": {"list_directory": "deny", "glob_files": "ask"}})");
  server.script(kChat, json_reply(chat_reply("", json::array({call("a", "list_directory", "{\"path\": \".\"}"),
                                                              call("b", "glob_files", "{\"pattern\": \"*\"}")}))));
  server.always(kChat, json_reply(chat_reply("done")));
  ASSERT_TRUE(resume());
  auto bodies = chat_bodies();
  ASSERT_GE(bodies.size(), 2u);
  const json& msgs = bodies[1]["messages"];
  ASSERT_EQ(msgs.size(), 5u);
  // The expected text comes from the permission code itself, so its wording is kept in one place.
  EXPECT_EQ(msgs[3]["content"], sandbox::permission_deny_text("list_directory"));
  EXPECT_EQ(msgs[4]["content"],
            "Error: tool 'glob_files' needs the user's approval in varnel.json, which a resumed step cannot ask for.");
}

TEST_F(Resume, ADatabaseErrorMidwayLeavesTheTaskIdleWithANote) {
  // The trigger refuses only the change to 'executing', so the error strikes as the first step
  // starts, while the task and its messages can still be written.
  exec(
      "CREATE TRIGGER no_executing BEFORE UPDATE ON task_steps WHEN NEW.status = 'executing' "
      "BEGIN SELECT RAISE(ABORT, 'steps are read-only'); END");
  auto r = resume();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("steps are read-only"), std::string::npos) << r.error();
  EXPECT_EQ(one_text("SELECT status FROM tasks WHERE id = 't1'"), "idle");
  auto system = messages_of("system");
  ASSERT_FALSE(system.empty());
  // The same error text reaches the caller, the chat and the last update, and the task returns to
  // idle instead of staying in its running state.
  EXPECT_EQ(system.back(), "❌ Resuming steps stopped: " + r.error());
  EXPECT_EQ(updates().back(), "idle|-|❌ Resuming steps stopped: " + r.error());
  // The step is marked as executing before the model is asked, so a failure there costs no
  // request.
  EXPECT_TRUE(server.requests_to(kChat).empty());
}

TEST_F(Resume, NothingPendingWritesNothing) {
  exec("UPDATE task_steps SET status = 'completed'");
  auto r = resume();
  ASSERT_FALSE(r);
  // The check for pending steps comes before the first message and update, so a refused resume
  // leaves no trace in the chat or on the bus.
  EXPECT_EQ(r.error(), "No pending steps to resume");
  EXPECT_TRUE(messages_of("system").empty());
  EXPECT_TRUE(updates().empty());
}

}  // namespace
}  // namespace varnel::testing::followup
