// The mission follow-up end to end against the strict fake model: the first request,
// the closings, the waiting states, Ask mode, the hard cap, compaction and cancels.
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <set>
#include <regex>

#include "context/repo_map.hpp"
#include "followup_fixture.hpp"

namespace varnel::testing::followup {
namespace {

// A missing or unreadable file is not checked for here. The parser then meets an empty stream and
// throws, which fails the test that asked for it.
json read_golden(const std::string& name) {
  std::ifstream in(std::string(VR_GOLDEN_DIR) + "/" + name);
  return json::parse(in);
}

// Walks the whole JSON value and rewrites its strings in place. Object keys keep their text,
// because only values are visited.
void substitute(json& j, const std::map<std::string, std::string>& values) {
  if (j.is_string()) {
    std::string s = j.get<std::string>();
    // The search goes on behind the inserted text, so a value that contains its own placeholder
    // cannot loop for ever. The map is visited in key order, so text put in for {REPO_MAP} is
    // still scanned for {TIME} and {WS}.
    for (const auto& [k, v] : values)
      for (auto at = s.find(k); at != std::string::npos; at = s.find(k, at + v.size())) s.replace(at, k.size(), v);
    j = s;
  } else if (j.is_structured()) {
    // The reference matters: it lets the recursion change the elements of the caller's array or
    // object instead of copies.
    for (auto& e : j) substitute(e, values);
  }
}

// Keeps the order of the request. A body without a "tools" entry gives an empty list rather than
// an error.
std::vector<std::string> tool_names(const json& body) {
  std::vector<std::string> out;
  for (const auto& t : body.value("tools", json::array())) out.push_back(t["function"]["name"].get<std::string>());
  return out;
}

TEST_F(Followup, FirstRequestCarriesThePromptHistoryAndBlocks) {
  add_task("Summarise the notes", "Look at the notes");
  // The checkpoint with the higher number is empty and the lower one has text, so the golden
  // request pins how an empty checkpoint file is handled.
  put_file(ws / ".varnel/brain/checkpoint_4.md", "");
  put_file(ws / ".varnel/brain/checkpoint_2.md", "Earlier: read notes.md");
  // The rows mix user turns, agent replies and progress notes, with "system" in both cases and one
  // plan posted by the agent. The golden file decides which of them reach the model and in what
  // form.
  add_message("user", "Look at the notes");
  add_message("system", "🧠 Thinking about it");
  add_message("Tovak", "ok");
  add_message("system", "✅ Mission completed. Continue iterating.");
  add_message("SYSTEM", "🔧 Calling read_file");
  add_message("Tovak", "📋 Execution Plan: step one");
  // A completed root with a pending child that carries a user preference gives the request a task
  // tree with both finished and open work.
  exec(
      "INSERT INTO task_nodes (id, task_id, parent_id, label, node_type, status, sequence) "
      "VALUES ('r1', 't1', NULL, 'Notes', 'execution', 'completed', 1)");
  exec(
      "INSERT INTO task_nodes (id, task_id, parent_id, label, node_type, status, user_preference, sequence) "
      "VALUES ('n1', 't1', 'r1', 'Read', 'execution', 'pending', 'be brief', 2)");
  // A question ends the turn waiting for the user, so one scripted reply is enough and the first
  // request is also the last one of the turn.
  server.script(kChat, text_turn("Shall I look at notes.md again?"));
  {
    auto r = followup("why did it fail?");
    ASSERT_TRUE(r) << r.error();
  }

  auto bodies = chat_bodies();
  ASSERT_FALSE(bodies.empty());
  json sent = bodies.front()["messages"];
  const std::string prompt = sent[0]["content"];
  std::smatch m;
  // The clock cannot be known beforehand, so the time is taken out of the prompt itself, and the
  // pattern checks its format and zero offset. The match points into the prompt string, which
  // therefore has to stay alive and unchanged until m[1] has been read.
  ASSERT_TRUE(std::regex_search(prompt, m, std::regex("Current time: (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d \\+00:00)\n")))
      << prompt.substr(0, 200);
  json want = read_golden("followup_first_request.json");
  // The repo map comes from the real builder, run again after the turn. The comparison thus pins
  // where the map stands and the arguments it is built with, not whether its contents are right.
  substitute(want, {{"{TIME}", m[1]},
                    {"{WS}", ws.string()},
                    {"{REPO_MAP}", context::build_repo_map(ws.string(), 4500, "repo_map.md")}});
  // This check has to be fatal, because the loop below indexes the sent messages by the length of
  // the expected ones.
  ASSERT_EQ(sent.size(), want.size()) << sent.dump(1);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sent[i], want[i]) << "message " << i;
}

// Three replies take the loop through its stages: a tool call, a first text that is answered with
// a nudge, and a second text that is accepted as the final answer.
TEST_F(Followup, ToolStepThenAcceptedAnswerCompletes) {
  add_task("Tell me what is in the folder");
  put_file(ws / "a.txt", "x");
  server.script(kChat, tool_turn("c1", "list_directory", {{"path", "."}}));
  server.script(kChat, text_turn("The folder holds a.txt."));
  server.script(kChat, text_turn("It holds one file, a.txt."));
  {
    auto r = followup("what is in the folder");
    ASSERT_TRUE(r) << r.error();
  }

  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const json& second = bodies[1]["messages"];
  // The tool's result is the last thing the model sees before it writes its first answer.
  EXPECT_EQ(second.back()["role"], "tool");
  // A plain text after tool work does not end the turn yet. The model is first told to call
  // task_complete or carry on, and only its next plain text closes the task.
  EXPECT_EQ(bodies[2]["messages"].back()["content"], "If done, call task_complete. Otherwise, use tools to continue.");
  // Both texts are stored as agent messages, the one before the nudge as well as the accepted one.
  EXPECT_EQ(messages_of("Tovak"), (std::vector<std::string>{"The folder holds a.txt.", "It holds one file, a.txt."}));
  auto system = messages_of("system");
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(system.back(), "✅ Task completed! Continue the conversation to iterate.");
  EXPECT_EQ(one_text("SELECT status FROM tasks WHERE id = 't1'"), "idle");
  EXPECT_TRUE(events.wait_for("task-update", [](const ojson& p) {
    return p.value("status", "") == "idle" && p.value("message", "") == "✅ Follow-up completed.";
  }));
  EXPECT_TRUE(events.wait_for("sandbox-focus", [](const ojson& p) {
    return p.value("type", "") == "milestone" && p.value("content", "") == "It holds one file, a.txt.";
  }));
  bool started = false;
  // Looks through all recorded updates because the working notice comes before the idle one
  // awaited above. Its exact position is not checked.
  for (const auto& p : events.named("task-update")) started |= p.value("message", "") == "Follow-up: agent working...";
  EXPECT_TRUE(started);
}

// A task_complete closes the loop and then the outcome step: the retrospective is built
// twice, the second time with the outcome step's summary, and each build asks the model
// for its narrative in the background.
TEST_F(Followup, CompletionRebuildsTheRetrospectiveAndAsksForItsNarrative) {
  add_task("Write the notes");
  // This row stands for an earlier retrospective. The full list compared below has no r_stale, so
  // a rebuild must replace the task's old nodes and not add to them.
  exec(
      "INSERT INTO task_retrospective_nodes (id, task_id, label, node_type) VALUES ('r_stale', 't1', 'Old', "
      "'category')");
  server.script(kChat, tool_turn("c1", "write_file", {{"path", "notes.md"}, {"content", "hello\n"}}));
  server.script(kChat, tool_turn("c2", "task_complete", {{"summary", "Wrote notes.md."}}));
  {
    auto r = followup("write the notes");
    ASSERT_TRUE(r) << r.error();
  }

  std::vector<std::string> nodes;
  {
    auto g = db->lock();
    ASSERT_TRUE(g);
    auto r = g->conn().query_list(
        "SELECT id || ': ' || COALESCE(result, '') FROM task_retrospective_nodes WHERE task_id = 't1' ORDER BY "
        "sequence",
        {}, [](const store::Row& row) { return row.text(0); });
    ASSERT_TRUE(r) << r.error();
    nodes = *r;
  }
  // Whether the log keeps the path as given or as resolved is the dispatch's affair.
  for (auto& n : nodes)
    if (auto at = n.find(ws.string() + "/"); at != std::string::npos) n.erase(at, ws.string().size() + 1);
  // Two tool calls were scripted but the root counts 1: the write is counted and task_complete is
  // not. The 2 turns are the two model replies. The outcome node reads "Follow-up completed."
  // instead of the model's "Wrote notes.md.", which shows that the second build had the last word.
  EXPECT_EQ(nodes, (std::vector<std::string>{"r_root: 1 tool calls across 2 turns",
                                             "r_implement: ", "r_unplanned_code: 1 edit(s); main files: notes.md",
                                             "r_outcome: Follow-up completed."}));

  // Reads the server's record afresh on each call, so that polling it sees requests that arrive
  // later.
  auto narratives = [&] {
    std::vector<json> out;
    for (const auto& r : server.requests_to(kChat))
      if (narrative_reply(r)) out.push_back(r.json_body());
    return out;
  };
  // The narrative requests are sent in the background and may still be on their way when the
  // follow-up returns, hence the polling.
  ASSERT_TRUE(eventually([&] { return narratives().size() == 2; }, kRunLimit));
  for (const auto& body : narratives())
    EXPECT_TRUE(body["messages"][1]["content"].get<std::string>().starts_with(
        "You are a senior engineer teaching a junior developer after a coding mission.\n\nMission digest:\nGoal: "
        "Write the notes\n"));
}

TEST_F(Followup, TextBesideToolCallsIsAThoughtUnlessItIsThePlaceholder) {
  add_task("Tell me what is in the folder");
  // Each text needs its own tool call id, and its third character supplies it: "c_L" for the
  // padded sentence and "c_i" for the placeholder.
  for (const char* text : {"  Looking at the folder first.  ", "Thinking..."})
    server.script(kChat,
                  sse(steps({{text_delta(text)},
                             {tool_call_delta(0, std::string("c_") + text[2], "list_directory", R"({"path": "."})")},
                             {finish("tool_calls")},
                             {done()}})));
  server.script(kChat, text_turn("Shall I list the subfolders too?"));
  {
    auto r = followup("what is in the folder");
    ASSERT_TRUE(r) << r.error();
  }
  // The thought is stored without its surrounding blanks, and the placeholder leaves no row at
  // all.
  EXPECT_EQ(messages_of("Thought"), std::vector<std::string>{"Looking at the folder first."});
  std::vector<std::string> previews;
  for (const auto& p : events.named("task-update"))
    if (p.value("message", "").starts_with("… ")) previews.push_back(p.value("message", ""));
  // The live preview makes no such distinction: both texts are shown, trimmed, in the order the
  // model sent them.
  EXPECT_EQ(previews, (std::vector<std::string>{"… Looking at the folder first.", "… Thinking..."}));
}

// An iteration's rows (its thought, its tool log) reach the file in one commit, and the
// thought's update goes out only once its row is there.
TEST_F(Followup, AnIterationsRowsShareOneCommit) {
  add_task("Tell me what is in the folder");
  server.script(kChat, sse(steps({{text_delta("Looking at the folder first.")},
                                  {tool_call_delta(0, "c1", "list_directory", R"({"path": "."})")},
                                  {finish("tool_calls")},
                                  {done()}})));
  server.script(kChat, text_turn("Shall I list the subfolders too?"));
  // The open set gathers the tables touched since the last commit, and done keeps one such set for
  // each commit.
  struct Commits {
    std::vector<std::set<std::string>> done;
    std::set<std::string> open;
  } commits;
  {
    auto g = db->lock();
    ASSERT_TRUE(g);
    // SQLite calls this for row changes made through this connection and passes the table's name.
    // The hook must be on the connection the follow-up writes with, as changes made by another
    // connection would not be reported.
    sqlite3_update_hook(
        g->conn().raw(),
        [](void* c, int, const char*, const char* table, sqlite3_int64) {
          static_cast<Commits*>(c)->open.insert(table);
        },
        &commits);
    // At a commit the gathered tables become one finished set and the gathering starts again
    // empty. The hook has to return 0, since any other value makes SQLite turn the commit into a
    // rollback.
    sqlite3_commit_hook(
        g->conn().raw(),
        [](void* c) {
          auto& k = *static_cast<Commits*>(c);
          k.done.push_back(std::exchange(k.open, {}));
          return 0;
        },
        &commits);
  }
  // Each message update is counted against the rows another connection sees by then.
  std::atomic<int> updates{0}, early{0};
  // A second connection sees committed rows only, so it can tell a stored message from one that is
  // still inside the writer's transaction.
  const std::string file = (home.data_dir() / "chats.db").string();
  auto sub = bus->subscribe([&](const std::string& name, const ojson& p) {
    if (name != "task-update" || p.value("status", "") != "message") return;
    // The k-th message update needs at least k committed rows: when the third one arrives, a count
    // of 2 means that it was sent too early. More rows than updates are fine.
    const int k = ++updates;
    auto c = store::Connection::open_readonly(file);
    auto n = c ? c->query_one("SELECT count(*) FROM messages", {}, [](const store::Row& r) { return r.i64(0); })
               : Result<std::int64_t>(fail(std::string("no file")));
    // A failed open or query also counts as early, so the test cannot pass without having looked
    // at the rows.
    if (!n || *n < k) ++early;
  });
  {
    auto r = followup("what is in the folder");
    ASSERT_TRUE(r) << r.error();
  }
  {
    auto g = db->lock();
    // Both hooks hold a pointer to the local commits record, so they must be gone before it is,
    // and before its sets are read below.
    sqlite3_update_hook(g->conn().raw(), nullptr, nullptr);
    sqlite3_commit_hook(g->conn().raw(), nullptr, nullptr);
  }
  bool together = false;
  // One commit that touches both tables is enough. Other commits of the run may hold just one of
  // them.
  for (const auto& c : commits.done) together |= c.contains("messages") && c.contains("mission_tool_log");
  EXPECT_TRUE(together);
  // Without at least one update the check for early ones would pass without testing anything.
  EXPECT_GT(updates.load(), 0);
  EXPECT_EQ(early.load(), 0);
}

TEST_F(Followup, QuestionWaitsForTheUser) {
  add_task("Pick a colour scheme");
  // No second reply is scripted. A question goes straight to the waiting state, without the nudge
  // that a plain answer gets after tool work.
  server.script(kChat, text_turn("Which option do you prefer, dark or light?"));
  {
    auto r = followup("go on");
    ASSERT_TRUE(r) << r.error();
  }
  auto system = messages_of("system");
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(system.back(), "📋 Agent is waiting for your input.");
  EXPECT_TRUE(events.wait_for("task-update", [](const ojson& p) {
    return p.value("status", "") == "idle" && p.value("message", "") == "📋 Waiting for your input.";
  }));
}

TEST_F(Followup, AskModeOffersTheReadOnlyToolsAndSaysSo) {
  add_task("Review the notes", "", "ASK");
  server.script(kChat, text_turn("Should I look at notes.md first?"));
  {
    auto r = followup("what do you see");
    ASSERT_TRUE(r) << r.error();
  }
  auto bodies = chat_bodies();
  ASSERT_FALSE(bodies.empty());
  auto names = tool_names(bodies[0]);
  std::sort(names.begin(), names.end());
  // The list is exact, so a tool newly offered in Ask mode has to be added here. Both lists are
  // sorted first, which leaves the order of the offer open.
  std::vector<std::string> want{"read_file",        "search_files",       "glob_files",      "list_directory",
                                "web_search",       "read_url",           "browse_url",      "analyze_image",
                                "image_search",     "fetch_api_response", "get_db_status",   "check_network_routing",
                                "inspect_db_table", "inspect_webpage",    "lsp_diagnostics", "lsp_definition",
                                "lsp_references"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  const std::string prompt = bodies[0]["messages"][0]["content"];
  // Checking the end of the prompt also pins that no other block follows the Ask mode rules.
  EXPECT_TRUE(prompt.ends_with(
      "\n\nASK MODE (read-only):\nYou may inspect, search, read, and answer. Do NOT modify files, run mutating shell, "
      "call present_deconstruction, delegate_to_agent, or task_complete.\nIf the user wants you to implement or write "
      "files, tell them to switch to Agent mode.\nAnswer directly from evidence. Prefer short, concrete findings.\n"));
}

TEST_F(Followup, HardCapPausesAfterOneHundredFiftyRequests) {
  add_task("Keep going");
  // Blank text is neither an answer nor a question nor a tool call, so it closes nothing and the
  // loop keeps asking until the cap stops it.
  server.always(kChat, text_turn("   "));
  auto r = followup("continue");
  ASSERT_FALSE(r);
  // The cap comes back as an error even though the mission is only paused. The prefix in the text
  // is what sets it apart from other failures.
  EXPECT_EQ(r.error(), "AWAITING_FOLLOWUP: mission hard cap reached");
  // Counts the model requests without a filter: exactly 150 are sent, and there is no extra one
  // for a summary.
  EXPECT_EQ(server.requests_to(kChat).size(), 150u);
  auto system = messages_of("system");
  ASSERT_FALSE(system.empty());
  EXPECT_EQ(system.back(), "⏸️ Paused: mission hard cap reached. Click Continue or type a correction.");
}

TEST_F(Followup, LongHistoryIsCompactedIntoACheckpoint) {
  add_task("Summarise the notes");
  // Eight messages of 15000 characters make 120000 characters of history, enough to set off
  // compaction before the first turn. Roles alternate from "user", and each message has its own
  // letter, from a to h.
  for (int i = 0; i < 8; ++i) add_message(i % 2 ? "Tovak" : "user", std::string(15000, static_cast<char>('a' + i)));
  // The first reply answers the compaction request and the second one the actual turn, so the
  // order of these two lines matters.
  server.script(kChat, json_reply(chat_reply("## Goal\nSummarise the notes.")));
  server.script(kChat, text_turn("Should I keep this summary?"));
  {
    auto r = followup("summarise them");
    ASSERT_TRUE(r) << r.error();
  }
  std::ifstream in(ws / ".varnel/brain/checkpoint_followup_1.md");
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds the model's summary alone. The "[SESSION CHECKPOINT #1]" line is added only in
  // the message sent to the model.
  EXPECT_EQ(saved, "## Goal\nSummarise the notes.");
  EXPECT_FALSE(events.named("context-usage").empty());
  auto system = messages_of("system");
  EXPECT_NE(std::find(system.begin(), system.end(), "🗜️ Compacting context (#1)"), system.end());
  auto bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const json& after = bodies[1]["messages"];
  ASSERT_GE(after.size(), 3u);
  // The checkpoint stands directly after the system prompt, and at least one more message follows
  // it.
  EXPECT_TRUE(
      after[1]["content"].get<std::string>().starts_with("[SESSION CHECKPOINT #1]\n## Goal\nSummarise the notes."));
}

TEST_F(Followup, CancelDuringTheModelCallEndsTheTurn) {
  add_task("Keep going");
  server.script(kChat, stall_headers());
  auto r = followup("continue", [&](platform::CancelToken& token) {
    // Cancelling only after the request has arrived makes sure that the call is in flight. An
    // earlier cancel could end the turn before it ever reached the model.
    ASSERT_TRUE(server.wait_for_requests(1, 20s));
    token.cancel();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "CANCELLED");
  // The turn has ended by now although the reply was still being held back, so the cancel did not
  // depend on the server answering.
  server.release_stalls();
}

TEST_F(Followup, MissingTaskFails) {
  auto r = run_turn([&](turn::TurnServices& s, const platform::CancelToken& c) {
    // No task has the id "nope". The error is compared by its beginning only, which leaves the
    // rest of its text open.
    return chat::continue_mission_followup(s, "nope", "hi", ws.string(), c, std::nullopt);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Task not found: ")) << r.error();
}

}  // namespace
}  // namespace varnel::testing::followup
