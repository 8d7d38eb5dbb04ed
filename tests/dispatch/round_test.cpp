/*
 * Runs whole rounds and checks the order, text and status of the answers together with the events,
 * messages, log rows and files they leave. Calls refused up front are answered first, then the
 * read-only batch, then the queued calls one at a time. Where a test needs a user's reply or a
 * cancel in the middle of a round, a bus callback starts a thread for it, so that the callback can
 * return while the round goes on. The hooks are the fixture's list unless a test changes
 * `deps.hooks` before `run`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/content_hash.hpp"
#include "core/utf8.hpp"
#include "support/files.hpp"
#include "round_fixture.hpp"
#include "sandbox/commands.hpp"

namespace varnel::dispatch::testing {
namespace {

// Lists the round's messages in conversation order by call id. A message without one shows its
// role instead, so an image message appears as "(user)".
std::vector<std::string> ids(const ToolRoundOutcome& o) {
  std::vector<std::string> out;
  for (const auto& m : messages_of(o)) out.push_back(m.value("tool_call_id", "(" + m.value("role", "") + ")"));
  return out;
}
// Both role and text must match exactly; a message that merely contains the text does not count.
bool has_message(const std::vector<std::pair<std::string, std::string>>& msgs, const std::string& role,
                 const std::string& text) {
  for (const auto& [r, c] : msgs)
    if (r == role && c == text) return true;
  return false;
}

class ScriptedRound : public RoundTest {
 public:
  ScriptedRound() {
    // Puts `respond_permission` on the dispatcher, which is how a test answers an approval
    // request.
    sandbox::register_permission_command(dispatcher);
    tools->add("read_file", [](const json&, const auto&) -> Result<std::string> { return "alpha\nbeta"; });
    tools->add("glob_files", [](const json&, const auto&) -> Result<std::string> { return "a.txt"; });
    // Really writes into the workspace, because the hashes, rows and diffs checked below are
    // compared with actual file content.
    tools->add("write_file", [this](const json& a, const auto&) -> Result<std::string> {
      std::ofstream(workspace / a["path"].get<std::string>()) << a["content"].get<std::string>();
      return "Wrote " + a["path"].get<std::string>();
    });
    tools->add("run_shell", [](const json& a, const auto&) -> Result<std::string> {
      return "ran " + a["command"].get<std::string>();
    });
  }
};

TEST_F(ScriptedRound, OneTurnAnswersEveryCallInStageOrder) {
  ctx.goal = "Tidy the app's notes";
  // The first pattern denies c4's `mcp_git_log` outright, and the second makes c5's shell command
  // wait for approval. c6 is also a `run_shell` call, but its sudo command is refused without a
  // question.
  write_config(R"({"permission": {"mcp_.*": "deny", "run_shell": "ask"}})");
  // The file has to exist before the round, or the operation row would be an add with no original
  // content.
  std::ofstream(workspace / "out.txt") << "before";
  // The user answers the approval request over the dispatcher as soon as it is announced.
  std::vector<std::thread> answering;
  // The subscription handle must stay alive while the round runs. The request id is copied into
  // the thread, as the payload belongs to the publisher and may be gone when the thread starts.
  auto answer = bus->subscribe([&](const std::string& name, const ojson& p) {
    if (name != "tool-permission-request") return;
    std::string request = p["request_id"];
    answering.emplace_back([this, request] {
      auto r =
          dispatcher.call("respond_permission", json{{"requestId", request}, {"approved", true}, {"taskId", "t1"}});
      EXPECT_TRUE(r) << r.error();
    });
  });
  auto out = run({call("c1", "read_file", {{"path", "a.txt"}}), call("c2", "glob_files", {{"pattern", "*"}}),
                  call("c3", "write_file", {{"path", "out.txt"}, {"content", "hello"}}), call("c4", "mcp_git_log", {}),
                  call("c5", "run_shell", {{"command", "make deploy"}}),
                  call("c6", "run_shell", {{"command", "sudo make install"}}),
                  call("c7", "task_complete", {{"summary", "Fixed."}}),
                  call("c8", "write_file", {{"path", "late.txt"}, {"content", "x"}})});
  // Joined before anything is checked, and before the vector goes out of scope: destroying a
  // thread that is still joinable ends the process.
  for (auto& t : answering) t.join();

  // c4 and c6 are refused before anything runs, c1 and c2 form the read-only batch, and c3, c5 and
  // c7 follow from the queue. c8 stands after `task_complete`, so it is not run but still gets an
  // answer, which leaves no call id open.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"c4", "c6", "c1", "c2", "c3", "c5", "c7", "c8"}));
  EXPECT_NE(content(out, "c4").find("BLOCKED by permission config: tool 'mcp_git_log'"), std::string::npos);
  EXPECT_EQ(content(out, "c6"),
            "BLOCKED: 🛑 BLOCKED: Command contains forbidden pattern 'sudo '. This operation is never "
            "allowed for safety.");
  EXPECT_EQ(content(out, "c1"), "alpha\nbeta");
  EXPECT_EQ(content(out, "c3"), "Wrote out.txt");
  EXPECT_EQ(content(out, "c5"), "ran make deploy");
  EXPECT_EQ(content(out, "c7"), "Acknowledged. Task loop will now stop.");
  EXPECT_TRUE(content(out, "c8").starts_with("Not run:"));
  // Each answer's status sits beside it: the loop branches on these, not on the texts.
  using protocol::ToolStatus;
  // Same positions as the ids above: two blocked, five that ran or were acknowledged, and c8 not
  // run.
  EXPECT_EQ(statuses_of(out),
            (std::vector<ToolStatus>{ToolStatus::Blocked, ToolStatus::Blocked, ToolStatus::Ok, ToolStatus::Ok,
                                     ToolStatus::Ok, ToolStatus::Ok, ToolStatus::Ok, ToolStatus::NotRun}));
  EXPECT_TRUE(out.completed);
  EXPECT_TRUE(out.completion_text.value_or("").starts_with("Fixed.\n\n"));  // then the artifact graph
  // The two read-only calls run side by side, so only the batch as a whole comes first.
  auto calls = tools->calls();
  // Only c1, c2, c3 and c5 reach the backend. The refused calls stop earlier, and `task_complete`
  // is answered without it.
  ASSERT_EQ(calls.size(), 4u);
  std::sort(calls.begin(), calls.begin() + 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"glob_files", "read_file", "write_file", "run_shell"}));
  for (const auto& m : messages_of(out)) EXPECT_EQ(m.size(), 4u);

  auto requests = events_named("tool-permission-request");
  ASSERT_EQ(requests.size(), 1u);
  // The request id joins task and call, t1 and c5, so it names the one call being approved.
  EXPECT_EQ(requests[0]["request_id"], "t1_c5");
  EXPECT_EQ(requests[0]["can_remember"], false);
  EXPECT_EQ(events_named("agent-tool-start").size(), 5u);  // batch calls and every queued call taken
  EXPECT_EQ(events_named("turn-diff").size(), 1u);

  auto msgs = messages();
  EXPECT_TRUE(has_message(msgs, "Permission", "🚫 Denied: mcp_git_log"));
  EXPECT_TRUE(has_message(msgs, "Permission", "🔐 Asking approval for: run_shell …"));
  EXPECT_TRUE(has_message(msgs, "Permission", "✅ User approved: run_shell"));
  EXPECT_TRUE(has_message(msgs, "SecurityHook",
                          "🛑 BLOCKED: Command contains forbidden pattern 'sudo '. This operation is "
                          "never allowed for safety."));
  EXPECT_TRUE(has_message(msgs, "Tovak", "🔧 write_file"));
  EXPECT_TRUE(has_message(msgs, "Tovak", *out.completion_text));

  // The write left one operation-log row that undo can check against the file.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE task_id = 't1'"), 1);
  EXPECT_EQ(text("SELECT original_content FROM operation_log"), "before");
  EXPECT_EQ(text("SELECT after_hash FROM operation_log"), content_hash("hello"));
  // Completing the row keeps what the insert wrote beside the hashes.
  EXPECT_EQ(text("SELECT new_content FROM operation_log"), "hello");
  EXPECT_EQ(text("SELECT args_json FROM operation_log"), json({{"path", "out.txt"}, {"content", "hello"}}).dump());
  // The three values are joined with spaces, so this one comparison covers the old hash, the
  // action and the flag that the file was there before.
  EXPECT_EQ(text("SELECT before_hash || ' ' || action || ' ' || existed_before FROM operation_log"),
            content_hash("before") + " update 1");
  // As many rows as calls that reached the backend; refusals and the completion add none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mission_tool_log WHERE task_id = 't1'"), 4);
}

// A before-call hook that runs one tool with other arguments.
class ReplacingHook final : public llm::ToolHook {
 public:
  ReplacingHook(std::string tool, json args) : tool_(std::move(tool)), args_(std::move(args)) {}
  llm::HookPhase phase() const override { return llm::HookPhase::Before; }
  int priority() const override { return 10; }
  // Other tools pass untouched, so the hook can be appended to a full list without changing the
  // remaining calls.
  llm::HookDecision check(const llm::HookContext& c) const override {
    if (c.tool_name != tool_) return llm::HookDecision::proceed();
    return {llm::HookDecision::Kind::ReplaceArguments, {}, args_};
  }

 private:
  std::string tool_;
  json args_;
};

// Each call is left holding the arguments it was parsed to, the model's own whatever ran:
// one run, one refused after its parse, one whose arguments a hook replaced, a long content
// lent to the call while it ran; one that did not parse holds none.
TEST_F(ScriptedRound, EachCallKeepsTheArgumentsItWasParsedTo) {
  // Appended to the fixture's hooks, not put in their place, so the usual checks still apply to
  // every call here.
  deps.hooks.push_back(std::make_shared<ReplacingHook>("glob_files", json{{"pattern", "*.cpp"}}));
  std::string body(std::size_t{1} << 20, 'x');
  const json read = {{"path", "a.txt"}}, glob = {{"pattern", "*"}}, big = {{"path", "big.txt"}, {"content", body}};
  // The order matters, since the checks below go by index: 0 ran, 1 had its arguments replaced, 2
  // carries the long content, 3 is broken JSON and 4 is refused after a good parse.
  json wire = json::array({call("r", "read_file", read), call("g", "glob_files", glob), call("w", "write_file", big),
                           raw_call("bad", "read_file", "{oops"), call("x", "delete_everything", json::object())});
  // Parsed here and not inside `run`, because the typed calls must outlive the round to be
  // inspected.
  auto typed = protocol::take_wire_calls(wire);
  auto out = run(typed);
  EXPECT_EQ(content(out, "w"), "Wrote big.txt");
  EXPECT_EQ(typed[0].args, read);
  EXPECT_EQ(typed[1].args, glob);
  // Compared inside `EXPECT_TRUE` so that a failure does not print a megabyte of text.
  EXPECT_TRUE(typed[2].args == big);
  // Null marks arguments that never parsed, which keeps them apart from the empty object that the
  // last call was really given.
  EXPECT_TRUE(typed[3].args.is_null());
  EXPECT_EQ(typed[4].args, json::object());
}

// A long content is let go while its rows are written and read back from the model's
// text: rows, file, tool log and turn diff see the call's content as it was, for a new
// file and for one that existed.
TEST_F(ScriptedRound, LongContentRowsHoldWhatTheCallWrote) {
  // Quotes, a backslash, a tab, line ends and a two-byte letter all recur in the body. Most of
  // them are escaped in JSON, so a row filled with the raw argument text instead of the decoded
  // content would differ from the file.
  std::string body;
  while (body.size() < (std::size_t{1} << 20) + 10) body += "ligne \"é\" \\ \t fin\n";
  std::ofstream(workspace / "old.txt") << "before";
  const json add = {{"path", "new.txt"}, {"content", body}};
  // The extra "!" makes the two contents differ, so rows or diffs swapped between the calls would
  // be noticed.
  const json update = {{"path", "old.txt"}, {"content", body + "!"}};
  auto out = run({call("c1", "write_file", add), call("c2", "write_file", update)});
  EXPECT_EQ(content(out, "c1"), "Wrote new.txt");
  EXPECT_EQ(content(out, "c2"), "Wrote old.txt");
  // `args` is a reference, so `add` and `update` must outlive the cases; both are locals of the
  // whole test.
  struct Case {
    const char* path;
    const json& args;
    const char* action;
  };
  int i = 0;
  for (const Case& c : {Case{"new.txt", add, "add"}, Case{"old.txt", update, "update"}}) {
    const std::string written = c.args["content"];
    // Matches the end of the stored path, which finds each row without spelling out the workspace
    // directory.
    const std::string where = std::string(" FROM operation_log WHERE file_path LIKE '%") + c.path + "'";
    EXPECT_TRUE(varnel::testing::slurp(workspace / c.path) == written) << c.path;  // no diff of long texts
    // SQLite's `typeof` says "text" for a string and "null" or "blob" otherwise, so "texttext add"
    // shows that both columns were filled, and filled as text.
    EXPECT_EQ(text("SELECT typeof(new_content) || typeof(args_json) || ' ' || action" + where),
              std::string("texttext ") + c.action);
    EXPECT_TRUE(text("SELECT new_content" + where) == written) << c.path;
    EXPECT_TRUE(text("SELECT args_json" + where) == c.args.dump()) << c.path;
    EXPECT_EQ(text("SELECT after_hash" + where), content_hash(written));
    // The offset picks the row by call order, 0 for new.txt and 1 for old.txt. Only the first
    // 80000 bytes are compared, so a log that cuts long arguments after that point still passes.
    EXPECT_TRUE(text("SELECT args_json FROM mission_tool_log ORDER BY id LIMIT 1 OFFSET " + std::to_string(i++))
                    .starts_with(c.args.dump().substr(0, 80000)))
        << c.path;
  }
  auto diffs = events_named("turn-diff");
  ASSERT_EQ(diffs.size(), 2u);
  // The second diff belongs to old.txt. Its summary is cut with `utf8::take`, so the expected text
  // is built with the same helper and not with a byte count.
  EXPECT_EQ(diffs[1]["summary"], std::string(utf8::take(update["content"].get<std::string>(), 800)));
}

TEST_F(ScriptedRound, ChatConfirmationApprovesOnlyOnAffirmativeWords) {
  struct Case {
    const char* reply;
    bool runs;
  } cases[] = {{"yes", true},
               {"ok, go ahead now", true},
               {"I do not know", false},
               {"hmm", false},
               {"no", false},
               {"可以", true},
               {"always", true}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "k" + std::to_string(n++);
    std::vector<std::thread> typing;
    auto sub = bus->subscribe([&](const std::string& name, const ojson& p) {
      // Only the clarifying update with exactly two fields triggers a reply; other task updates
      // must not add a user message.
      if (name != "task-update" || p.value("status", "") != "clarifying" || p.size() != 2) return;
      typing.emplace_back([this, reply = std::string(c.reply)] {
        // The reply is pasted into the statement, so a scripted reply must not contain a single
        // quote.
        exec("INSERT INTO messages (conversation_id, role, content) VALUES ('c1', 'user', '" + reply + "')");
      });
    });
    // Each case deletes its own path, src/k0 up to src/k6, so no case repeats a command that an
    // earlier one approved or refused.
    auto out = run({call(id, "run_shell", {{"command", "rm -rf src/" + id}})});
    for (auto& t : typing) t.join();
    // Compares two truth values: whether the answer is the tool's own output, and whether the
    // reply should have let it run.
    EXPECT_EQ(content(out, id) == "ran rm -rf src/" + id, c.runs) << c.reply << " -> " << content(out, id);
    if (!c.runs) {
      EXPECT_EQ(content(out, id), "DENIED: User rejected this operation. Try a different approach.");
    }
  }
  // "always" was remembered for this client: the next deletion runs without a question.
  auto out = run({call("k9", "run_shell", {{"command", "rm -rf src/k9"}})});
  EXPECT_EQ(content(out, "k9"), "ran rm -rf src/k9");
  // The question moved the task to clarifying; once the rounds are over it must be back to
  // running.
  EXPECT_EQ(text("SELECT status FROM tasks WHERE id = 't1'"), "running");
}

TEST_F(ScriptedRound, CancelDuringASequentialCallAnswersTheRest) {
  // Replaces the fixture's shell tool with one that ends only after the cancel. Its "late" must
  // not show up as the answer, which has to be "CANCELLED".
  tools->add("run_shell", [](const json&, const platform::CancelToken& t) -> Result<std::string> {
    while (!t.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // outlives the round's wait
    return "late";
  });
  auto started = bus->subscribe([&](const std::string& name, const ojson& p) {
    if (name == "agent-tool-start" && p["call_id"] == "s1")
      std::thread([this] {
        // The short delay lets the tool get going first, so the cancel arrives during the call and
        // not ahead of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.cancel();
      }).detach();
  });
  auto out = run({call("s1", "run_shell", {{"command", "sleep 100"}}),
                  call("s2", "write_file", {{"path", "x"}, {"content", "y"}})});
  // s2 was still queued at the cancel. It gets an answer all the same, so each call of the round
  // has one.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(content(out, "s1"), "CANCELLED");
  EXPECT_TRUE(content(out, "s2").starts_with("Not run:"));
  EXPECT_EQ(out.stop_code, RoundStop::Cancelled);
  EXPECT_EQ(out.completion_text, "CANCELLED");
}

TEST_F(ScriptedRound, ImageMessagesFollowTheLastToolMessage) {
  // The output has two parts: the marked image data, which moves into a message of its own, and
  // the plain line after it, which stays as the tool's answer.
  tools->add("read_file", [](const json&, const auto&) -> Result<std::string> {
    return "__IMAGE_BASE64__:data:image/png;base64,AAA:__END_IMAGE__\nImage loaded: a.png (1KB).";
  });
  auto out = run({call("i1", "read_file", {{"path", "a.png"}}), call("i2", "run_shell", {{"command", "ls"}})});
  const auto messages = messages_of(out);
  // Two tool answers and one image message. The image came from i1 but stands after i2, so the
  // tool answers are not split by a user message.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(content(out, "i1"), "Image loaded: a.png (1KB).");
  EXPECT_EQ(messages[2]["role"], "user");
  // The image is the second part of the message's content, hence index 1.
  EXPECT_EQ(messages[2]["content"][1]["image_url"]["url"], "data:image/png;base64,AAA");
}

TEST_F(ScriptedRound, PreStageRefusals) {
  ctx.ask_mode = true;
  // a2 has broken JSON as well, but the mode refusal comes first. a3 gets past the mode check and
  // fails only in the backend, where no tool of that name is scripted.
  auto ask = run({call("a1", "run_shell", {{"command", "ls"}}), raw_call("a2", "edit_file", "{bad"),
                  call("a3", "fetch_api_response", {{"url", "x"}})});
  EXPECT_TRUE(content(ask, "a1").starts_with("Error: Ask mode is read-only. `run_shell` is blocked."));
  EXPECT_TRUE(content(ask, "a2").starts_with("Error: Ask mode is read-only."));
  EXPECT_EQ(content(ask, "a3"),
            "Error: Unknown tool: fetch_api_response\n\nHINT: Check file/path exists and arguments are correct.");
  ctx.ask_mode = false;
  // Each call trips a different check: a blank name, cut-off JSON, a `command` that is a number
  // and so counts as missing, and a command of 501 characters. b6 equals b5 once case and spacing
  // are ignored, so it is refused as a repeat.
  auto out = run(
      {raw_call("", "", "{}"), raw_call("b1", " ", "{}"), raw_call("b2", "write_file", "{\"path\": \"a"),
       call("b3", "run_shell", {{"command", 5}}), call("b4", "run_shell", {{"command", std::string(501, 'e')}}),
       call("b5", "web_search", {{"query", "Sqlite WAL"}}), call("b6", "web_search", {{"query", " sqlite  wal "}})});
  // Seven calls but six answers: the first has neither id nor name, so there is nothing to answer
  // to. b6 comes before b5 because refusals are listed ahead of the calls that go on to run.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"b1", "b2", "b3", "b4", "b6", "b5"}));
  EXPECT_EQ(content(out, "b1"), "Error: incomplete tool call (missing name). Ignore and continue.");
  EXPECT_TRUE(content(out, "b2").starts_with("Error: write_file arguments were truncated or invalid JSON ("));
  EXPECT_EQ(content(out, "b3"),
            "Error: Missing required 'command' argument for tool 'run_shell'. You must provide it.");
  EXPECT_TRUE(content(out, "b4").starts_with("BLOCKED: Your command is 501 chars"));
  EXPECT_TRUE(content(out, "b6").starts_with("BLOCKED: this exact web_search query already failed"));
}

// A before-call hook that refuses one tool and an after-call hook that marks every output.
class RefuseTool final : public llm::ToolHook {
 public:
  explicit RefuseTool(std::string tool) : tool_(std::move(tool)) {}
  llm::HookPhase phase() const override { return llm::HookPhase::Before; }
  int priority() const override { return 10; }
  llm::HookDecision check(const llm::HookContext& c) const override {
    return c.tool_name == tool_ ? llm::HookDecision::block("no " + tool_ + " today") : llm::HookDecision::proceed();
  }

 private:
  std::string tool_;
};
class MarkOutput final : public llm::ToolHook {
 public:
  llm::HookPhase phase() const override { return llm::HookPhase::After; }
  int priority() const override { return 5; }
  // Takes the output as optional and treats a missing one as empty, so the mark is added either
  // way.
  llm::HookDecision check(const llm::HookContext& c) const override {
    return llm::HookDecision::replace_output("[marked] " + c.output.value_or(""));
  }
};

// The round walks the turn client's own list: what it holds is obeyed, what it lacks is
// not applied from anywhere else.
TEST_F(ScriptedRound, TheClientsHookListIsWhatTheRoundWalks) {
  // Assigning the list drops the fixture's hooks altogether, including the check that refuses sudo
  // elsewhere in these tests.
  deps.hooks = {std::make_shared<RefuseTool>("read_file"), std::make_shared<MarkOutput>()};
  auto out = run({call("h1", "read_file", {{"path", "a.txt"}}), call("h2", "glob_files", {{"pattern", "*"}}),
                  call("h3", "run_shell", {{"command", "sudo make install"}})});
  // No "[marked]" here: the after-call hook does not touch the answer of a call that was refused
  // before it ran.
  EXPECT_EQ(content(out, "h1"), "BLOCKED: no read_file today");
  EXPECT_EQ(content(out, "h2"), "[marked] a.txt");
  // The scripted tool only echoes the command, so letting it through shows that the check came
  // from the list and nothing is really installed.
  EXPECT_EQ(content(out, "h3"), "[marked] ran sudo make install");
  EXPECT_EQ(tools->calls(), (std::vector<std::string>{"glob_files", "run_shell"}));
  EXPECT_TRUE(has_message(messages(), "SecurityHook", "no read_file today"));
}

// Only calls the path check lets through leave an operation-log row or a snapshot, and
// a saved download leaves the media-form row undo and checkpoints read.
TEST_F(ScriptedRound, OperationRowsFollowThePathCheck) {
  // A sibling of the workspace, so "../outside" leads here from inside it.
  const auto outside = home.path() / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "private.key") << "SECRET";
  std::ofstream(outside / "x") << "outside data";
  tools->add("download_file", [](const json& a, const auto&) -> Result<std::string> {
    if (a["save_path"] == "bad.png") return fail("Downloaded file is empty.");
    return "✅ Downloaded http://127.0.0.1/a.png → somewhere (3B, image/png)";
  });
  // Takes the place of the fixture's writer, so no call in this test changes a file even if it
  // reaches the tool.
  tools->add("write_file", [](const json&, const auto&) -> Result<std::string> {
    return fail("🛡️ Write denied: refused by the tool");
  });
  // c1 climbs out through a directory that does not exist: nothere/.. is the workspace, and one
  // more step up reaches outside/x. c2 climbs out directly, while c3 stays inside the workspace
  // but aims at the git hooks.
  auto out = run({call("c1", "write_file", {{"path", "nothere/../../outside/x"}, {"content", ""}}),
                  call("c2", "write_file", {{"path", "../outside/private.key"}, {"content", "owned"}}),
                  call("c3", "write_file", {{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh"}}),
                  call("c4", "download_file", {{"url", "http://127.0.0.1/a.png"}, {"save_path", "media/a.png"}}),
                  call("c5", "download_file", {{"url", "http://127.0.0.1/a.png"}, {"save_path", "bad.png"}})});
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE tool_name = 'write_file'"), 0);
  // The old content of a refused target must not be copied into the log, where it would outlive
  // the call.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE original_content LIKE '%SECRET%'"), 0);
  EXPECT_FALSE(std::filesystem::exists(workspace / ".varnel/snapshots/private.key"));
  EXPECT_FALSE(std::filesystem::exists(workspace / ".varnel/snapshots/x"));
  // Of the two downloads only c4 leaves a row; c5 failed in the tool.
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE tool_name = 'download_file'"), 1);
  // In SQL, joining with NULL gives NULL, so this match also shows that both content columns hold
  // empty strings.
  EXPECT_EQ(
      text("SELECT file_path || '|' || original_content || '|' || new_content FROM operation_log WHERE tool_name = "
           "'download_file'"),
      workspace.string() + "/media/a.png||");
}

// The evidence gate closes an edit of an existing source file after a failure only while
// the mission offers a tool that can add the evidence to open it again.
TEST_F(ScriptedRound, EvidenceGateClosesOnlyWhereEvidenceCanBeGathered) {
  constexpr std::string_view kBlocked = "Error: Code change blocked.\n\n🚨 EVIDENCE REQUIRED BEFORE EDITING:";
  // The file must exist, since the gate concerns edits of source files that are already there.
  std::ofstream(workspace / "app.py") << "x = 1\n";
  tools->add("run_shell", [](const json&, const auto&) -> Result<std::string> { return fail("1 failed"); });
  tools->add("edit_file", [](const json&, const auto&) -> Result<std::string> { return "Edited app.py"; });
  tools->add("fetch_api_response",
             [](const json&, const auto&) -> Result<std::string> { return "HTTP Status: 503\nService Unavailable"; });
  // Runs a failing command and then an edit in the same round, and returns the edit's answer. The
  // suffix keeps call ids distinct between uses, for example s1 and e1.
  auto fail_then_edit = [&](const std::string& n) {
    auto out = run({call("s" + n, "run_shell", {{"command", "pytest"}}),
                    call("e" + n, "edit_file", {{"path", "app.py"}, {"old_text", "1"}, {"new_text", "2"}})});
    return content(out, "e" + n);
  };
  // This list can read, edit and run commands but has no tool that counts as a source of evidence;
  // `with_fetch` differs from it by exactly one such tool.
  const std::vector<std::string> coding = {"read_file", "edit_file", "run_shell", "task_complete"};
  auto with_fetch = coding;
  with_fetch.push_back("fetch_api_response");

  // Every tool offered: closed until the evidence ledger grows, then open.
  EXPECT_TRUE(fail_then_edit("1").starts_with(kBlocked));
  EXPECT_TRUE(has_message(messages(), "system", "🚫 Evidence gate blocked code edit — gather diagnostics first."));
  (void)run({call("f1", "fetch_api_response", {{"url", "http://127.0.0.1:1/x"}})});
  // The 503 response was recorded as one piece of evidence, and that growth is what lets the next
  // edit through.
  ASSERT_EQ(state.evidence.size(), 1u);
  EXPECT_EQ(content(run({call("e2", "edit_file", {{"path", "app.py"}, {"old_text", "1"}, {"new_text", "2"}})}), "e2"),
            "Edited app.py");

  // A list with an evidence tool behaves the same; one without never arms.
  ctx.offered_tools = with_fetch;
  // The ledger still holds the earlier entry, yet the new failure closes the gate again: evidence
  // gathered before a failure does not count for it.
  EXPECT_TRUE(fail_then_edit("3").starts_with(kBlocked));
  // Cleared by hand so that the next case starts unarmed; otherwise the flag left by the blocked
  // edit would still be set.
  state.failure_pending = false;
  ctx.offered_tools = coding;
  EXPECT_EQ(fail_then_edit("4"), "Edited app.py");
  // The command failed in this case too, but with no evidence tool on offer the failure does not
  // set the flag.
  EXPECT_FALSE(state.failure_pending);

  // Armed while the list held one, then offered a list without: the edit runs.
  ctx.offered_tools = with_fetch;
  EXPECT_TRUE(fail_then_edit("5").starts_with(kBlocked));
  ctx.offered_tools = coding;
  // The flag is still set from the blocked edit, so what opens the gate here is the list offered
  // now, not the one in force when the failure happened.
  EXPECT_EQ(content(run({call("e6", "edit_file", {{"path", "app.py"}, {"old_text", "1"}, {"new_text", "2"}})}), "e6"),
            "Edited app.py");
}

}  // namespace
}  // namespace varnel::dispatch::testing
