// The follow-up loop's rules as tables: the nudges and closings of text answers, and what
// each kind of failed request leads to.
#include <regex>

#include "agent/replies.hpp"
#include "chat/followup_loop.hpp"
#include "followup_fixture.hpp"
#include "support/conversation_json.hpp"

namespace varnel::testing::followup {
namespace {

// Content that is no string, such as null or a list of parts, is dumped as JSON, so a mismatch
// shows up as a failed comparison instead of a thrown type error.
std::string last_content(const json& body) {
  const json& m = body["messages"].back();
  return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
}

// One row is one follow-up turn. The replies are served in order and each must be used up, so
// there has to be at least one more reply than there are nudges. An empty nudge or closing is not
// checked, whereas an empty result demands success.
struct AnswerCase {
  const char* name;
  const char* goal;
  std::vector<FakeReply> replies;
  std::vector<std::string> nudges;  // the last message of requests 2, 3, …
  std::string result;               // "" for success
  std::string closing;              // the last system message
};

// A reply whose `tool_calls` is an empty list, beside its text.
FakeReply empty_calls_turn(const std::string& text) {
  // Text and the empty list travel in the same delta, so the reader has to tell a present but
  // empty list from an absent one while it also keeps the text.
  return sse(steps(
      {{sse_data({{"choices",
                   json::array({{{"index", 0}, {"delta", {{"content", text}, {"tool_calls", json::array()}}}}})}})},
       {finish("stop")},
       {done()}}));
}

// The rows show how answers are counted. For a plain goal the first text is nudged and the next
// one with content is accepted; blank replies in between are nudged but do not start the count
// again. A tool step does: in the second row the text after each empty call list is nudged once
// more, and only the second text in a row ends the turn. The code change goal takes a third text
// and then fails.
TEST_F(Followup, TextAnswersAreNudgedAcceptedOrStopped) {
  const std::string msg = "carry on";
  std::vector<AnswerCase> cases{
      {"a reply with no content at all is empty, not a finished answer",
       "Tell me about the notes",
       {text_turn("They are short."), sse(steps({{finish("stop")}, {done()}})), json_reply(chat_reply("", nullptr)),
        text_turn("Nothing more to add.")},
       {"Use your tools to make progress on: 'carry on'", "Empty response. Continue: 'carry on'",
        "Empty response. Continue: 'carry on'"},
       "",
       "✅ Task completed! Continue the conversation to iterate."},
      {"an empty tool_calls list is a tool step, streamed or in one document",
       "Tell me about the notes",
       {text_turn("They are short."), empty_calls_turn("Checked."), text_turn("All good."),
        json_reply(chat_reply("Looked again.", json::array())), text_turn("Still good."), text_turn("Nothing more.")},
       {"Use your tools to make progress on: 'carry on'", "",
        "If done, call task_complete. Otherwise, use tools to continue.", "",
        "If done, call task_complete. Otherwise, use tools to continue."},
       "",
       "✅ Task completed! Continue the conversation to iterate."},
      {"plain goal: first answer, empty answer, then accepted",
       "Tell me about the notes",
       {text_turn("They are short."), text_turn("  "), text_turn("Nothing more to add.")},
       {"Use your tools to make progress on: 'carry on'", "Empty response. Continue: 'carry on'"},
       "",
       "✅ Task completed! Continue the conversation to iterate."},
      {"code change without a written file stops on the third answer",
       "fix the login bug",
       {tool_turn("c1", "list_directory", {{"path", "."}}), text_turn("Looked."), text_turn("Still looking."),
        text_turn("Done looking.")},
       {"", "If done, call task_complete. Otherwise, use tools to continue.",
        agent::no_tool_nudge_text("fix the login bug")},
       "AWAITING_FOLLOWUP: agent stopped without a tool call",
       ""},
      {"a document goal with a written file closes awaiting the deliverable",
       "write the report",
       {tool_turn("c1", "write_file", {{"path", "notes.md"}, {"content", "# Notes\n"}}), text_turn("Written."),
        text_turn("It is all written.")},
       {"", "If done, call task_complete. Otherwise, use tools to continue."},
       "",
       "⏸️ Awaiting deliverable — agent stopped without a verifiable file or task_complete."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // add_task uses the fixed id t1, and a system message left from the row before could satisfy
    // the closing check of this one.
    reset_task();
    // The server's record runs through all rows, so the requests made so far are counted here and
    // cut off after the turn.
    const std::size_t seen = chat_bodies().size();
    add_task(c.goal);
    // Moving the replies out empties the elements but not the vector, so its size still gives the
    // expected number of requests below.
    for (auto& r : c.replies) server.script(kChat, std::move(r));
    auto r = followup(msg);
    if (c.result.empty())
      EXPECT_TRUE(r) << r.error();
    else
      EXPECT_EQ(r ? std::string() : r.error(), c.result);
    auto bodies = chat_bodies();
    bodies.erase(bodies.begin(), bodies.begin() + static_cast<std::ptrdiff_t>(seen));
    // An exact count shows that the loop neither stopped early nor asked once more, and it keeps
    // the index i + 1 below in range.
    ASSERT_EQ(bodies.size(), c.replies.size());
    for (std::size_t i = 0; i < c.nudges.size(); ++i)
      if (!c.nudges[i].empty()) {
        // Request 1 carries no nudge, so nudges[0] belongs to bodies[1], which is request 2.
        EXPECT_EQ(last_content(bodies[i + 1]), c.nudges[i]) << "request " << i + 2;
      }
    if (!c.closing.empty()) {
      auto system = messages_of("system");
      ASSERT_FALSE(system.empty());
      EXPECT_EQ(system.back(), c.closing);
    }
  }
}

// Each failure is served for every request of its turn, so no retry or rebuild can succeed and the
// turn has to end in an error.
TEST_F(Followup, FailedRequestsEndOrRebuild) {
  struct Case {
    FakeReply reply;
    std::string result;
  };
  std::vector<Case> cases;
  cases.push_back({error_status(429, "rate limit"), "AWAITING_FOLLOWUP: transient LLM error — retry the request"});
  // The empty result does not mean success here: it selects the looser check below, that the error
  // still contains the provider's text.
  cases.push_back({error_status(400, "the maximum context was passed"), ""});
  // No one cancels the token in this test; the wording of the provider's error alone makes the
  // turn end as cancelled.
  cases.push_back({error_status(400, "Task cancelled by the provider"), "CANCELLED"});
  for (auto& c : cases) {
    reset_task();
    add_task("Tell me about the notes");
    server.always(kChat, std::move(c.reply));
    auto r = followup("carry on");
    ASSERT_FALSE(r);
    SCOPED_TRACE(r.error());
    if (!c.result.empty()) {
      EXPECT_EQ(r.error(), c.result);
    } else {
      EXPECT_NE(r.error().find("the maximum context was passed"), std::string::npos);
    }
    auto system = messages_of("system");
    if (c.result != "CANCELLED") {
      ASSERT_FALSE(system.empty());
      EXPECT_TRUE(system.back().starts_with("❌ LLM error: "));
    }
    // add_task stores the task as completed, so the follow-up itself set it to running, and the
    // failed turn leaves it there.
    EXPECT_EQ(one_text("SELECT status FROM tasks WHERE id = 't1'"), "running");
    (void)server.take_rejections();
  }
}

TEST_F(Followup, AnOverflowKeepsTheLastMessagesAndGoesOn) {
  add_task("Tell me about the notes");
  server.script(kChat, error_status(400, "context_length_exceeded"));
  // The turn ends on this question, although the first plain statement in the table above is
  // nudged. The last recorded request is therefore the rebuilt one, with nothing added after it.
  server.script(kChat, text_turn("Shall I start over?"));
  {
    auto r = followup("carry on");
    ASSERT_TRUE(r) << r.error();
  }
  auto bodies = chat_bodies();
  ASSERT_GE(bodies.size(), 2u);
  const json& after = bodies.back()["messages"];
  // The prompt, the note and the last two: the stored message and the new one.
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[1]["content"], "[Context auto-compacted due to size limit]");
  EXPECT_EQ(after[2]["content"], "carry on");
  EXPECT_EQ(after[3]["content"], "carry on");
}

// The sizes fit a tail of five messages whose leading tool answers are dropped, behind the prompt
// and the note. In the third case the tail is tool, tool, tool, 2, 3, so two remain and the size
// is 4. In the fourth it starts at message 0 and holds the call with its answer, so all five stay
// and the size is 7. A lone prompt just gains the note.
TEST(FollowupPieces, OverflowRebuildNeverStartsWithACutToolAnswer) {
  auto m = [](const char* role, const char* content) { return json{{"role", role}, {"content", content}}; };
  json call = json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array({json{{"id", "a"}}})}};
  json tool = json{{"role", "tool"}, {"tool_call_id", "a"}, {"content", "x"}};
  struct Case {
    json in;
    std::size_t size;
  };
  for (const Case& c :
       {Case{json::array({m("system", "p")}), 2},
        Case{json::array({m("system", "p"), m("user", "a"), m("user", "b")}), 4},
        Case{json::array({m("system", "p"), m("user", "0"), call, tool, tool, tool, m("user", "2"), m("user", "3")}),
             4},
        Case{json::array({m("system", "p"), m("user", "0"), call, tool, m("user", "1"), m("user", "2")}), 7}}) {
    protocol::Conversation conversation = as_conversation(c.in);
    chat::rebuild_after_overflow(conversation);
    const json list = conversation.to_json();
    ASSERT_EQ(list.size(), c.size) << list.dump();
    EXPECT_EQ(list[1]["content"], "[Context auto-compacted due to size limit]");
    // The list made from the lone prompt has no third message to look at.
    if (list.size() > 2) {
      EXPECT_NE(list[2]["role"], "tool");
    }
  }
}

// The reason is the rest of its line, trimmed, with a repeated label removed. The timeout text
// stands in only when there is no label at all; a label with nothing behind it gives an empty
// reason.
TEST(FollowupPieces, SpecialistFailureReason) {
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {"[DELEGATION_FAILED]", "subtask timed out"},
           {"[DELEGATION_FAILED]\nReason:  disk full \r\nmore", "disk full"},
           {"x\nReason:Reason: twice", "twice"},
           {"[DELEGATION_FAILED]\nReason:", ""}})
    EXPECT_EQ(chat::specialist_failure_reason(text), reason) << text;
}

}  // namespace
}  // namespace varnel::testing::followup

namespace varnel::testing::followup {
namespace {

// Role spelling matters: "user" and "User" stay the user's, but "USER" and the other names are
// sent as assistant. Content of four characters is left out and content of five is kept. The
// system progress lines are left out despite their length.
TEST(FollowupPieces, HistoryFiltersAndRoles) {
  struct Case {
    std::string role, content;
    std::optional<std::string> sent_as;  // none: left out
  };
  const std::vector<Case> cases{
      {"user", "hello there", "user"},
      {"User", "hello there", "user"},
      {"USER", "hello there", "assistant"},
      {"SYSTEM", "a system line", "assistant"},
      {"Tovak", "an answer", "assistant"},
      {"Clarifier", "a question", "assistant"},
      {"Tovak", "ok", std::nullopt},
      {"Tovak", "four", std::nullopt},
      {"system", "🧠 Thinking hard", std::nullopt},
      {"system", "🗜️ Compacting context (#1)", std::nullopt},
      {"system", "🔧 Calling read_file", std::nullopt},
      {"system", "🤖 Assigned to coder", std::nullopt},
      {"Tovak", "12345", "assistant"},
  };
  for (const auto& c : cases) {
    // append_history adds to the list it is given, so each case needs an empty one for the size
    // check to hold.
    protocol::Conversation history;
    chat::append_history(history, {{c.role, c.content}});
    const json out = history.to_json();
    if (!c.sent_as) {
      EXPECT_TRUE(out.empty()) << c.role << ": " << c.content;
    } else {
      ASSERT_EQ(out.size(), 1u) << c.content;
      EXPECT_EQ(out[0], (json{{"role", *c.sent_as}, {"content", c.content}})) << c.role;
    }
  }
}

// Without images, whether the list is absent or empty, the content stays a plain string. With
// images it becomes a list of parts, the text first. Bare base64 is wrapped as a PNG data URL,
// while an entry that already is a data URL keeps its own type.
TEST(FollowupPieces, ImagesOfTheUserMessage) {
  EXPECT_EQ(chat::followup_user_message("hi", std::nullopt).to_json(), (json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(chat::followup_user_message("hi", std::vector<std::string>{}).to_json(),
            (json{{"role", "user"}, {"content", "hi"}}));
  json m =
      chat::followup_user_message("look", std::vector<std::string>{"QUJD", "data:image/jpeg;base64,/9j/"}).to_json();
  EXPECT_EQ(m["content"], json::parse(R"([{"type": "text", "text": "look"},
    {"type": "image_url", "image_url": {"url": "data:image/png;base64,QUJD"}},
    {"type": "image_url", "image_url": {"url": "data:image/jpeg;base64,/9j/"}}])"));
}

TEST(FollowupPieces, CompletedWorkAndPlanAnswers) {
  using H = chat::History;
  struct Case {
    H history;
    bool completed, plan;
  };
  // A completion phrase is not enough by itself: "Task completed" from Tovak does not count, but
  // the line with the check mark does. A plan stays open through a later user or system message
  // and is closed by a later plain answer. Each history needs at least one entry, because the
  // failure messages read the first.
  for (const auto& c : std::vector<Case>{
           {H{{"system", "✅ Mission completed. Continue iterating."}}, true, false},
           {H{{"System", "Follow-up completed."}}, true, false},
           {H{{"Tovak", "Task completed"}}, false, false},
           {H{{"Tovak", "✅ Task Complete — all done"}}, true, false},
           {H{{"user", "Verified and completed?"}}, true, false},
           {H{{"Tovak", "📋 Execution Plan"}, {"user", "go"}}, false, true},
           {H{{"Tovak", "执行计划如下"}, {"system", "note"}}, false, true},
           {H{{"Tovak", "📋 Plan"}, {"Tovak", "a plain answer"}}, false, false},
       }) {
    EXPECT_EQ(chat::earlier_work_completed(c.history), c.completed) << c.history.front().second;
    EXPECT_EQ(chat::plan_response_expected(c.history), c.plan) << c.history.front().second;
  }
}

TEST(FollowupPieces, GoalBlockAndTime) {
  EXPECT_EQ(chat::followup_goal_block("", "x"), "");
  // The two goals differ only in outer spaces, so they count as the same and no original goal is
  // appended.
  const std::string same = chat::followup_goal_block("Do it", " Do it ");
  EXPECT_TRUE(same.ends_with("Verify against the actual files before claiming done.\n")) << same;
  const std::string revised = chat::followup_goal_block("Do it better", "Do it");
  EXPECT_TRUE(revised.ends_with("before claiming done.\nOriginally started as:\nDo it\n")) << revised;
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // An offset with a half hour shows that the minutes are written too, which a whole-hour zone
  // could not. The date and time are matched by shape only, as they come from the clock. The zone
  // belongs to the whole process, so it is set back to UTC afterwards.
  EXPECT_TRUE(
      std::regex_match(chat::local_time_with_offset(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\+05:30")))
      << chat::local_time_with_offset();
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

}  // namespace
}  // namespace varnel::testing::followup
