// Missions long enough to cross the compaction trigger, and the Explore worker before
// the first call, against the fake server in strict mode: whatever compaction does to
// the conversation, no request may carry an orphan tool message or an unanswered call.
#include <mutex>

#include "context/summary_request.hpp"
#include "loop_fixture.hpp"

using namespace varnel;
using namespace varnel::testing;
using namespace varnel::testing::loop;

namespace {

// Each write adds about 25,000 estimated tokens and 100,000 characters, so the third
// iteration starts over both triggers of the fake model.
FakeReply big_write(int i) {
  // The index goes into both the call id and the path, so i = 2 gives call w2 writing data2.txt.
  // Distinct ids matter because a tool message is paired with its call by id.
  return tool_turn("w" + std::to_string(i), "write_file",
                   {{"path", "data" + std::to_string(i) + ".txt"}, {"content", std::string(100000, 'x')}});
}
// A pasted sandbox failure in a tool result: the trims cut it by its own rule.
FakeReply sandbox_failure_output() {
  // printf pads the 0 to 400 digits, so the result is one line of 29 + 400 = 429 characters while
  // the call's own arguments stay short. The long text therefore sits in the tool message and not
  // in the assistant message.
  return tool_turn("s0", "run_shell", {{"command", "printf 'Sandbox verification failed: %0400d' 0"}});
}
bool is_summary_request(const RecordedRequest& r) {
  // A missing "stream" counts as false, and the messages are looked at for non-streamed requests
  // only. Both the v2 request and the legacy retry must open with this system prompt, or the count
  // of six below would not hold.
  auto body = r.json_body();
  return !body.value("stream", false) && body["messages"][0]["content"] == context::kSummarizerSystemPrompt;
}
std::size_t count_with(const std::vector<std::string>& texts, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(prefix); }));
}

// Adds a feature switch and a recorder of context-usage events to the loop fixture. The bus
// callback writes `usage` under `mu`, since it may run on another thread than the test. `sub` is
// declared last so that the subscription handle is let go before the mutex and vector its callback
// uses.
class CompactionLoop : public Loop {
 protected:
  // The directory must exist first, because an ofstream does not create it and would fail
  // silently. The temporary stream closes at the end of the statement, so the file is complete
  // before run() starts.
  void enable_v2() {
    fs::create_directories(ws);
    std::ofstream(ws / "varnel.json") << R"({"features": {"compaction_v2": true}})";
  }
  std::vector<ojson> usage_events() {
    std::lock_guard lk(mu);
    return usage;
  }
  void watch_usage() {
    sub = bus->subscribe([this](const std::string& name, const ojson& payload) {
      std::lock_guard lk(mu);
      if (name == "context-usage") usage.push_back(payload);
    });
  }
  std::mutex mu;
  std::vector<ojson> usage;
  std::shared_ptr<void> sub;
};

}  // namespace

// Three summaries that fail the quality check and the legacy retry trip the breaker
// on the third; later iterations only trim by rule.
TEST_F(CompactionLoop, BadSummariesTripTheBreakerAndRequestsStayPaired) {
  add_task("Write the data files one by one");
  enable_v2();
  watch_usage();
  // Replies are queued in the order the loop asks for them. Compaction comes at the start of an
  // iteration, so its two replies must stand before that iteration's own. Ten turns plus three
  // pairs make 16 scripted replies, and one summary request too many or too few would shift all
  // that follow.
  for (int i = 1; i <= 10; ++i) {
    if (i == 3 || i == 6 || i == 9) {
      server.script(kChat, json_reply(chat_reply("## Goal only")));
      server.script(kChat, json_reply(chat_reply("still too short")));
    }
    server.script(kChat, i == 1   ? sandbox_failure_output()
                         : i < 10 ? big_write(i)
                                  : tool_turn("done", "task_complete", {{"summary", "Wrote the files."}}));
  }
  server.always(kChat, json_reply(chat_reply("{}")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
  EXPECT_EQ(server.rejections(), std::vector<std::string>{});

  auto sys = messages_of("system");
  EXPECT_EQ(count_with(sys, "🗜️ Compacting context #"), 3u);
  EXPECT_EQ(count_with(sys, "🗜️ Compacting context #3 (v2)..."), 1u);
  EXPECT_EQ(count_with(sys, "⚠️ Auto-compaction disabled (low quality summaries). Using fallback."), 1u);
  EXPECT_GE(count_with(sys, "🔄 Context approaching limit, compacting..."), 1u);
  // The breaker trips on the attempt at iteration 9, so iteration 10 must not ask again; a seventh
  // summary request would show that it did.
  std::size_t summaries = 0;
  for (const auto& req : server.requests_to(kChat)) summaries += is_summary_request(req);
  EXPECT_EQ(summaries, 6u);  // each attempt: the checkpoint-free request, then the legacy one
  // The history file is written even when the summary is refused, whereas the checkpoint file
  // belongs to an accepted summary.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(fs::exists(ws / (".varnel/brain/history_" + std::to_string(n) + ".md"))) << n;
    EXPECT_FALSE(fs::exists(ws / (".varnel/brain/checkpoint_" + std::to_string(n) + ".md"))) << n;
  }
  auto usage = usage_events();
  ASSERT_FALSE(usage.empty());
  EXPECT_EQ(usage.back()["task_id"], "t1");
  EXPECT_EQ(usage.back()["window_chars"], 128000);
  EXPECT_GT(usage.back()["total_chars"].get<std::uint64_t>(), 100000u);
}

TEST_F(CompactionLoop, AcceptedSummaryRebuildsWithTheProjectContext) {
  add_task("Write the data files one by one");
  enable_v2();
  const std::string summary =
      "## Goal\nWrite the data files.\n## Progress\n### Done\n- [CREATED] data1.txt, data2.txt\n## Relevant Files\n- "
      "[CREATED] /ws/data1.txt";
  // The queue fixes the request indexes used below: 0 and 1 are the two tool turns, 2 is the
  // summary request and 3 is the first request built from the compacted conversation.
  server.script(kChat, sandbox_failure_output());
  server.script(kChat, big_write(2));
  server.script(kChat, json_reply(chat_reply(summary)));
  server.script(kChat, tool_turn("done", "task_complete", {{"summary", "Wrote the data files."}}));
  server.always(kChat, json_reply(chat_reply("{}")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.violations(), std::vector<std::string>{});

  auto reqs = server.requests_to(kChat);
  ASSERT_GE(reqs.size(), 4u);
  auto sent = reqs[3].json_body()["messages"];
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_TRUE(sent[1]["content"].get<std::string>().starts_with("[SESSION CHECKPOINT #1]\n" + summary +
                                                                "\n\n📁 Full history saved to: "));
  std::string all = sent.dump();
  EXPECT_NE(all.find("\\nTask mode: standard."), std::string::npos);
  EXPECT_NE(all.find("[PROJECT CONTEXT — re-injected after compaction]"), std::string::npos);
  // The earlier assistant calls were folded into the summary, so a tool message left here would
  // answer a call that is no longer there.
  for (const auto& m : sent) EXPECT_NE(m["role"], "tool");
  EXPECT_EQ(slurp(ws / ".varnel/brain/checkpoint_1.md"), summary);
  EXPECT_NE(slurp(ws / ".varnel/brain/history_1.md").find("## Message 0 [system]"), std::string::npos);
}

// The worker runs only its read-only tools: a mutating call the model slips in is
// answered with an error and runs nothing.
TEST_F(CompactionLoop, ExploreWorkerSummaryReachesTheProjectContext) {
  add_task("Refactor the payment module so that it is cleaner");
  fs::create_directories(ws);
  std::ofstream(ws / "main.py") << "def pay():\n    return 1\n";
  // Both calls come in one reply, so the refusal of e2 must not keep e1 from being answered. The
  // touch leaves a file behind if it runs, which makes the refusal visible on disk as well as in
  // the text.
  json calls =
      json::array({json{{"id", "e1"},
                        {"type", "function"},
                        {"function", {{"name", "read_file"}, {"arguments", R"({"path":"main.py"})"}}}},
                   json{{"id", "e2"},
                        {"type", "function"},
                        {"function", {{"name", "run_shell"}, {"arguments", R"({"command":"touch hacked"})"}}}}});
  // The first two replies go to the worker and the third to the mission, whose question ends the
  // run; hence exactly three requests.
  server.script(kChat, json_reply(chat_reply("", calls, nullptr, "tool_calls")));
  server.script(kChat, json_reply(chat_reply("## Entry points\n- main.py")));
  server.script(kChat, text_turn("Which option would you like: A or B?"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(ws / "hacked"));

  auto reqs = server.requests_to(kChat);
  ASSERT_EQ(reqs.size(), 3u);
  auto second = reqs[1].json_body()["messages"].dump();
  EXPECT_NE(second.find("def pay():"), std::string::npos);
  EXPECT_NE(second.find("Error: tool 'run_shell' is not available to the read-only Explore worker"), std::string::npos);
  EXPECT_NE(
      reqs[0].json_body()["messages"][0]["content"].get<std::string>().find("REPO MAP (truncated):\nPROJECT MAP:"),
      std::string::npos);
  EXPECT_NE(reqs[2].json_body().dump().find("[EXPLORE SUMMARY]\\n## Entry points\\n- main.py\\n"), std::string::npos);
  EXPECT_EQ(slurp(ws / ".varnel/brain/explore_summary.md"),
            "# Explore Summary\n\n**Task**: `t1`\n\n## Entry points\n- main.py\n");
  auto sys = messages_of("system");
  EXPECT_EQ(count_with(sys, "🔍 Exploring codebase (read-only sub-agent)..."), 1u);
  EXPECT_EQ(count_with(sys, "✅ Explore complete — summary available for planning and execution."), 1u);
}

// A failing model call only skips the worker: no summary, and the mission goes on.
TEST_F(CompactionLoop, ExploreFailureSkipsTheWorker) {
  add_task("Refactor the payment module so that it is cleaner");
  fs::create_directories(ws);
  std::ofstream(ws / "main.py") << "def pay():\n    return 1\n";
  // Just one error is queued. If the worker tried again, it would take the text reply meant for
  // the mission.
  server.script(kChat, error_status(400, R"({"error":{"message":"bad request"}})"));
  server.script(kChat, text_turn("Which option would you like: A or B?"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server.violations(), std::vector<std::string>{});
  auto reqs = server.requests_to(kChat);
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().json_body().dump().find("\\n\\n[EXPLORE SUMMARY]\\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws / ".varnel/brain/explore_summary.md"));
  auto sys = messages_of("system");
  EXPECT_EQ(count_with(sys, "🔍 Exploring codebase (read-only sub-agent)..."), 1u);
  EXPECT_EQ(count_with(sys, "✅ Explore complete"), 0u);
}

// A server's failure text that merely mentions a cancel is not the mission's cancel.
TEST_F(CompactionLoop, ExploreFailureNamingACancelStillOnlySkipsTheWorker) {
  add_task("Refactor the payment module so that it is cleaner");
  fs::create_directories(ws);
  std::ofstream(ws / "main.py") << "def pay():\n    return 1\n";
  // CANCELLED is also the failure reason stored for specialists stopped by a real cancel, so a
  // check on the error text alone would confuse the two cases.
  server.script(kChat, error_status(400, R"({"error":{"message":"upstream request CANCELLED"}})"));
  server.script(kChat, text_turn("Which option would you like: A or B?"));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(count_with(messages_of("system"), "✅ Explore complete"), 0u);
  EXPECT_FALSE(fs::exists(ws / ".varnel/brain/explore_summary.md"));
}
