// One small code-fix mission (read the file, edit it, check it, complete) served by the
// fake server in strict mode under every wire form of real and misbehaving
// chat-completions servers: each run must end with the fix on disk, every request
// accepted, and the mission completed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "loop_fixture.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/mission_harness.hpp"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;
constexpr auto kLimit = std::chrono::seconds(60);  // bounds a hung run only

struct Row {
  WireForm form;
  bool truncated_first_edit = false;  // the edit's arguments cut short, then sent whole
};

std::vector<ScriptedTurn> fix_turns(const fs::path& file, bool truncated) {
  const std::string path = file.string();
  const std::string edit =
      json{{"path", path}, {"edits", json::array({{{"old_text", "return a - b"}, {"new_text", "return a + b"}}})}}
          .dump();
  std::vector<ScriptedTurn> turns;
  turns.push_back(
      {"Je vais lire le fichier d’abord — 📄 calc.py.", {{"call_read", "read_file", json{{"path", path}}.dump()}}});
  if (truncated) turns.push_back({"", {{"call_bad", "multi_edit_file", edit.substr(0, edit.size() / 2)}}});
  turns.push_back({"Corrigé : l’addition soustrayait.", {{"call_edit", "multi_edit_file", edit}}});
  turns.push_back({"", {{"call_check", "run_shell", json{{"command", "grep -c 'return a + b' calc.py"}}.dump()}}});
  turns.push_back(
      {"", {{"call_done", "task_complete", json{{"summary", "Fixed add() in calc.py: it subtracted."}}.dump()}}});
  return turns;
}

TEST(WireForms, ACodeFixMissionSucceedsUnderEveryServerForm) {
  const Row rows[] = {
      {WireForm::Plain},        {WireForm::NoSpaceData}, {WireForm::JsonBody},
      {WireForm::NameInPieces}, {WireForm::NoIds},       {WireForm::Plain, true},
      {WireForm::NoIds, true},  {WireForm::RoleFirst},   {WireForm::ArgumentFragments},
      {WireForm::Crlf},         {WireForm::KeepAlive},   {WireForm::TinyChunks},
      {WireForm::Reasoning},    {WireForm::UsageChunk},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(wire_form_name(row.form)) +
                 (row.truncated_first_edit ? ", truncated arguments first" : ""));
    MissionHarness h;
    h.server.set_strict(true);
    h.seed_chat_model();
    const fs::path ws = h.home.path() / "ws";
    fs::create_directories(ws);
    std::ofstream(ws / "calc.py") << "def add(a, b):\n    return a - b\n";
    h.exec(
        "INSERT INTO conversations (id, title) VALUES ('c1', 't');"
        "INSERT INTO tasks (id, conversation_id, goal, status) VALUES "
        "('t1', 'c1', 'Fix the bug in calc.py: add() must return the sum', 'pending')");
    const auto turns = fix_turns(ws / "calc.py", row.truncated_first_edit);
    for (const auto& t : turns) h.server.script(kChat, render_turn(t, row.form));
    // Requests after the mission (its lessons) get a plain answer.
    h.server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));

    auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(h.events->wait_for(
        "mission-status", [](const ojson& p) { return p.value("status", "") != "running"; }, kLimit));
    auto ended = h.events->named("mission-status");
    std::string status, message;
    for (const auto& e : ended)
      if (e.value("status", "") != "running") status = e.value("status", ""), message = e.value("message", "");
    EXPECT_EQ(status, "idle") << message;
    EXPECT_EQ(slurp(ws / "calc.py"), "def add(a, b):\n    return a + b\n");
    EXPECT_EQ(h.server.rejections(), std::vector<std::string>{});

    const auto reqs = h.server.requests_to(kChat);
    ASSERT_GE(reqs.size(), turns.size());
    // The last model request of the mission carries the whole history: every call has
    // an id its tool answer repeats, and arguments a provider can parse.
    const json history = reqs[turns.size() - 1].json_body()["messages"];
    std::size_t calls = 0;
    bool malformed_answered = false;
    for (const auto& m : history) {
      if (m.value("role", "") == "tool" && m.value("content", "").find("Malformed tool arguments") != std::string::npos)
        malformed_answered = true;
      if (!m.contains("tool_calls")) continue;
      for (const auto& c : m["tool_calls"]) {
        ++calls;
        EXPECT_FALSE(c.value("id", "").empty()) << c.dump();
        EXPECT_TRUE(json::accept(c["function"]["arguments"].get<std::string>())) << c.dump();
      }
    }
    EXPECT_EQ(calls, turns.size() - 1);
    EXPECT_EQ(malformed_answered, row.truncated_first_edit);
  }
}

}  // namespace
}  // namespace varnel::testing

using namespace varnel::testing::loop;

// A reply cut by a reset is no reply: the loop retries the call, and no tool of the cut
// reply runs.
TEST_F(Loop, AResetStreamIsRetriedAndItsToolsNeverRun) {
  add_task("Create notes.txt with a greeting");
  server.script(kChat, sse({text_delta("The task is done, I have"), reset()}));
  server.script(kChat, sse({tool_call_delta(0, "w", "write_file", R"({"path":"cut.txt","content":"from a cut reply"})"),
                            reset()}));
  server.script(kChat, tool_turn("a", "write_file", {{"path", "notes.txt"}, {"content", "hello"}}));
  server.script(kChat, tool_turn("d", "task_complete", {{"summary", "Created notes.txt."}}));
  server.always(kChat, json_reply(chat_reply(R"({"reusable_rules": [], "architecture_note": ""})")));
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(ws / "notes.txt"), "hello");
  EXPECT_FALSE(fs::exists(ws / "cut.txt"));
  EXPECT_EQ(task_status(), "idle");
  auto notes = messages_of("system");
  EXPECT_NE(std::find(notes.begin(), notes.end(), "模型流中断，重试 1/8（不计入步数）。"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "模型流中断，重试 2/8（不计入步数）。"), notes.end());
  // The retried requests carry nothing of the cut replies.
  auto reqs = server.requests_to(kChat);
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body.find("from a cut reply"), std::string::npos);
  EXPECT_EQ(reqs[2].body.find("The task is done, I have"), std::string::npos);
}
