// The loop's pure rules: texts, classes, cuts and the request-shape repairs.
#include <gtest/gtest.h>

#include <functional>

#include "agent/loop_support.hpp"
#include "agent/model_step.hpp"
#include "agent/replies.hpp"
#include "agent/startup.hpp"
#include "agent/tool_round.hpp"
#include "context/evidence.hpp"
#include "context/read_pruning.hpp"
#include "support/conversation_json.hpp"
#include "support/fake_llm_server.hpp"

using namespace varnel;
using namespace varnel::agent;
using varnel::protocol::Conversation;
using varnel::testing::as_conversation;
using varnel::testing::message;

namespace {
// The round's pieces on answers given as tool messages, each one's status read from its
// text as the tools write it, and on calls in their wire form.
std::vector<protocol::ToolResult> results_of(const json& results) {
  std::vector<protocol::ToolResult> out;
  for (const auto& m : results) {
    // Missing, null or part-list content becomes an empty text instead of raising a type error.
    std::string text = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
    // The status has to be read before the text is moved into the result on the next line.
    const auto status = protocol::outcome_of_text(text).status;
    out.push_back({m.value("tool_call_id", ""), m.value("name", ""), status, std::move(text), {}});
  }
  return out;
}
// The list is taken by value, so converting it leaves the caller's JSON intact and a test can pass
// the same calls for several rounds.
std::vector<protocol::ToolCall> calls_of(json calls) {
  auto typed = protocol::take_wire_calls(calls);
  for (auto& c : typed) {
    // Parsing without exceptions lets a test pass broken arguments: they stay as text and args is
    // left as the conversion made it.
    auto parsed = json::parse(c.arguments, nullptr, false);
    if (!parsed.is_discarded()) c.args = std::move(parsed);  // as the dispatch leaves them
  }
  return typed;
}
// Lets the tests hand over JSON messages under the name of the real function. The agent::
// qualifier inside is needed to reach that one, since the plain name finds this wrapper first.
void record_failed_directions(std::vector<std::string>& list, const json& results) {
  agent::record_failed_directions(list, results_of(results), {});
}
// Converts results and calls afresh for each round; what carries over between rounds lives in the
// tracker alone.
void update_failure_tracker(FailureTracker& t, const json& results, const json& calls) {
  agent::update_failure_tracker(t, results_of(results), {}, calls_of(calls));
}
// The compaction of a list given as JSON, through the conversation it runs on.
std::size_t reactive_compaction(json& messages) {
  Conversation c = as_conversation(messages);
  const std::size_t n = c.edit_all(agent::reactive_compaction);
  // The compacted list is written back, so the caller's JSON is changed in place and can be
  // checked by index.
  messages = c.to_json();
  return n;
}
}  // namespace

TEST(LoopRules, ErrorClassesAndNotices) {
  struct Case {
    const char* text;
    LlmErrorClass::Kind kind;
    int status;
    const char* notice;
  };
  // The expected status is 0 where the text names no HTTP code. A text that names two codes, 502
  // and 503, is reported under 502 only, and the network and generic notices carry the original
  // text along.
  const Case cases[] = {
      {"CANCELLED", LlmErrorClass::Cancelled, 0, "Task cancelled"},
      {"maximum context length exceeded", LlmErrorClass::ContextOverflow, 0,
       "Conversation is too long — compressing context automatically..."},
      {"HTTP 429 Too Many Requests", LlmErrorClass::Api, 429, "API rate limited — retrying shortly..."},
      {"upstream 502 and 503", LlmErrorClass::Api, 502, "Server error (502) — retrying..."},
      {"got 500", LlmErrorClass::Api, 500, "Server error (500) — retrying..."},
      {"Connection refused by peer", LlmErrorClass::Network, 0, "Network issue: Connection refused by peer"},
      {"bad key", LlmErrorClass::Api, 0, "LLM error: bad key"},
  };
  for (const auto& c : cases) {
    auto cls = classify_llm_error(c.text);
    EXPECT_EQ(cls.kind, c.kind) << c.text;
    EXPECT_EQ(cls.status, c.status) << c.text;
    EXPECT_EQ(llm_error_notice(cls), c.notice) << c.text;
  }
  // The match ignores case and may sit anywhere in the text.
  EXPECT_TRUE(is_transient_stream_error("Stream Timeout after 120s"));
  EXPECT_FALSE(is_transient_stream_error("HTTP 400"));
  EXPECT_TRUE(capability_allows_vision("chat+Vision"));
  // U+3000 is the ideographic space; it separates capabilities just as the plus sign does. A
  // capability must match as a whole word, which is why "visionary" below does not count.
  EXPECT_TRUE(capability_allows_vision("chat\u3000image-input"));
  EXPECT_FALSE(capability_allows_vision("visionary chat"));
}

TEST(LoopRules, SlugModesAndQuestions) {
  // Each character that is no letter or digit becomes one underscore, so the space and the "#"
  // give two, while the one left by the final "!" is trimmed.
  EXPECT_EQ(workspace_slug("Add Login Page #2!"), "add_login_page__2");
  EXPECT_EQ(workspace_slug("!!!"), "");
  // Letters outside ASCII are kept, so a goal in Chinese does not end up with an empty slug.
  EXPECT_EQ(workspace_slug("写一个登录页"), "写一个登录页");
  // The folder name is the slug, an underscore and the first eight characters of the task id, so
  // an empty slug still gives a usable name.
  EXPECT_EQ(default_workspace("!!!", "abcdef123456").filename(), "_abcdef12");
  EXPECT_EQ(parse_task_mode("  FAST "), TaskMode::Fast);
  EXPECT_EQ(parse_task_mode("Careful"), TaskMode::Careful);
  // An unknown mode falls back to Standard instead of failing.
  EXPECT_EQ(parse_task_mode("quick"), TaskMode::Standard);
  // Each mode's name reads back as that mode.
  for (auto m : {TaskMode::Standard, TaskMode::Fast, TaskMode::Careful})
    EXPECT_EQ(parse_task_mode(task_mode_name(m)), m) << task_mode_name(m);
  EXPECT_EQ(task_mode_name(TaskMode::Careful), "careful");
  EXPECT_TRUE(is_ask_interaction("ASK"));
  EXPECT_FALSE(is_ask_interaction("asking"));
  EXPECT_TRUE(asks_user_question("Which option do you want?"));
  // A numbered list alone is no question: the same plan counts when it ends in "Ok?" and does not
  // when it ends in "Done."
  EXPECT_TRUE(asks_user_question("Plan:\n1. a\n2. b\nOk?"));
  EXPECT_FALSE(asks_user_question("Plan:\n1. a\n2. b\nDone."));
  EXPECT_EQ(turn_budget_exhausted_text(3, 5, {}),
            "Used 3/5 turns without finishing. Last steps: (no tool calls recorded)");
}

TEST(LoopRules, SupportRoutines) {
  // For Markdown only the heading is kept as skeleton; the line with colons in it must not be
  // mistaken for structure.
  EXPECT_EQ(context::file_skeleton_stub("notes.md", "# Title\nsee http://x: y\nplain\n"),
            "[File content pruned to skeleton stub. Path: 'notes.md' (3 lines total). Use read_file to view full "
            "details.]\n```md\n# Title\n```");
  // A file with no line worth keeping gets the shorter notice without a code block.
  EXPECT_EQ(context::file_skeleton_stub("a.rs", "let x = 1;\n"),
            "[File content pruned to save context space. Path: 'a.rs' (1 lines). Use read_file to view it again if "
            "needed.]");
  // The path is the quoted part, but it is taken only from notices that ask for a read; the "was
  // fine" text below has a quoted path too and yields nothing.
  EXPECT_EQ(extract_notice_path("🛡️ File 'src/a.ts' has been modified since you last read it."), "src/a.ts");
  EXPECT_EQ(extract_notice_path("🛡️ You must read 'b.py' first using read_file"), "b.py");
  EXPECT_EQ(extract_notice_path("🛡️ File 'x' was fine"), std::nullopt);
  // An id shorter than the cut is returned whole.
  EXPECT_EQ(short_task_id("abc"), "abc");

  // The list is a system message and four messages given as parts; index 2 is then turned into a
  // tool answer, so that both roles are flattened in one pass.
  json five = json::array();
  five.push_back({{"role", "system"}, {"content", "s"}});
  for (int i = 0; i < 4; ++i)
    five.push_back({{"role", "user"},
                    {"content", json::array({{{"type", "text"}, {"text", "t"}},
                                             {{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}})}});
  // A tool answer given as parts keeps what pairs it with its call.
  five[2] = {{"role", "tool"},
             {"tool_call_id", "c1"},
             {"name", "read_file"},
             {"content", json::array({{{"type", "text"}, {"text", "r"}}})}};
  // Copied now because the list is moved into the conversation on the next line; the copy later
  // puts the parts back into an older message.
  const json with_parts = five[3];
  Conversation conversation = as_conversation(std::move(five));
  Conversation::Mark flat;
  flatten_older_multimodal(conversation, flat);
  five = conversation.to_json();
  const json flattened = {{"role", "user"}, {"content", "t\n[Image was shown to you previously - already processed]"}};
  // Of the five messages, indices 1 and 2 are older and are flattened to plain strings, while the
  // last two, 3 and 4, keep their parts and thus their images.
  EXPECT_EQ(five[1], flattened);
  // The answer held no image, so its text stands without the note.
  EXPECT_EQ(five[2], json({{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read_file"}, {"content", "r"}}));
  EXPECT_TRUE(five[3]["content"].is_array());
  EXPECT_TRUE(five[4]["content"].is_array());
  // The next call reads on from its mark: the two that were last now are older, and an
  // older message given parts again is flattened again.
  conversation.push_back(message({{"role", "assistant"}, {"content", "a"}}));
  // With two messages added, indices 3 and 4 are no longer the last two.
  conversation.push_back(message({{"role", "user"}, {"content", "u"}}));
  varnel::testing::edit_json(conversation, 1, [&](json& m) { m = with_parts; });
  flatten_older_multimodal(conversation, flat);
  // Index 1 was changed behind the mark, so this shows that an edit there is noticed. Index 2 is
  // left out because it is the tool answer, already reduced to its text.
  for (std::size_t i : {1u, 3u, 4u}) EXPECT_EQ(conversation[i].to_json(), flattened) << i;

  auto long_text = std::string(600, 'x');
  auto lines = resume_transcript_lines({{"user", long_text}, {"tool", "t"}, {"Tovak", "hi"}});
  ASSERT_EQ(lines.size(), 2u);
  // The text is cut to 500 characters and the role label comes on top: 7 + 500 = 507 for the 600
  // given.
  EXPECT_EQ(lines[0].size(), std::string("[user] ").size() + 500);
}

// Parts of other forms, kept as they came, flatten as plain ones do: a text part's text,
// an image as the note, nothing of any other part (one whose type is no text among them).
TEST(LoopRules, PartsOfOtherFormsFlattenToTheirTexts) {
  // Of these six parts only the first and the last leave anything behind. The number under "text",
  // the numeric type and the bare string would each break code that assumes strings or objects.
  const json parts = json::array({{{"type", "text"}, {"text", "a"}, {"cache_control", {{"type", "ephemeral"}}}},
                                  {{"type", "text"}, {"text", 7}},
                                  {{"type", 5}, {"text", "not a part of a known type"}},
                                  "loose",
                                  {{"type", "input_audio"}, {"input_audio", {{"data", "QQ=="}}}},
                                  {{"type", "image_url"}, {"image_url", {{"url", "u"}, {"detail", "low"}}}}});
  // Two plain messages follow the one with parts, because the last two of a conversation are not
  // flattened.
  Conversation conversation = as_conversation(json::array({{{"role", "system"}, {"content", "s"}},
                                                           {{"role", "user"}, {"content", parts}},
                                                           {{"role", "user"}, {"content", "u"}},
                                                           {{"role", "user"}, {"content", "v"}}}));
  Conversation::Mark flat;
  flatten_older_multimodal(conversation, flat);
  EXPECT_EQ(conversation[1].to_json(),
            json({{"role", "user"}, {"content", "a\n[Image was shown to you previously - already processed]"}}));
}

namespace {

// Builds a call in its wire form, where the arguments are a JSON text inside a string and not an
// object; hence the dump.
json call(const std::string& id, const std::string& name, const json& args = json::object()) {
  return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args.dump()}}}};
}
json tool_msg(const std::string& id, const std::string& content, const std::string& name = "run_shell") {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"name", name}, {"content", content}};
}

}  // namespace

// Whatever the list went through, what is sent passes a strict provider's checks.
TEST(LoopRules, RequestsStayWellPairedForStrictProviders) {
  json sys = {{"role", "system"}, {"content", "s"}};
  // One turn makes two calls, so a case can answer both, one or neither.
  json asst = {{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls", json::array({call("a", "run_shell"), call("b", "read_file")})}};
  struct Case {
    const char* name;
    json messages;
  };
  std::vector<Case> cases = {
      {"empty tool_calls", json::array({sys,
                                        {{"role", "assistant"}, {"content", "x"}, {"tool_calls", json::array()}},
                                        {{"role", "user"}, {"content", "go"}}})},
      {"unanswered id", json::array({sys, asst, tool_msg("a", "ok"), {{"role", "user"}, {"content", "go"}}})},
      {"orphan answer", json::array({sys, {{"role", "user"}, {"content", "go"}}, tool_msg("zz", "late")})},
      {"answer after the turn", json::array({sys,
                                             asst,
                                             tool_msg("a", "ok"),
                                             tool_msg("b", "ok"),
                                             {{"role", "user"}, {"content", "x"}},
                                             tool_msg("a", "again")})},
  };
  // Taken by reference because the repaired list replaces the broken one in the case, and the
  // checks below read it from there.
  for (auto& c : cases) {
    Conversation list = as_conversation(c.messages);
    protocol::repair_tool_pairing(list);
    c.messages = list.to_json();
    json body{{"messages", c.messages}};
    EXPECT_EQ(varnel::testing::strict_request_violations(body), std::vector<std::string>{}) << c.name;
    for (const auto& m : c.messages) {
      // An empty call list must be removed altogether, not just left empty.
      if (m.contains("tool_calls")) {
        EXPECT_FALSE(m["tool_calls"].empty()) << c.name;
      }
      if (m.value("role", "") == "assistant" && m.contains("tool_calls"))
        for (const auto& tc : m["tool_calls"]) {
          bool answered = false;
          // This looks for an answer anywhere in the list, whatever its position, as a check
          // besides the strict rules above.
          for (const auto& t : c.messages)
            if (t.value("role", "") == "tool" && t.value("tool_call_id", "") == tc["id"].get<std::string>())
              answered = true;
          EXPECT_TRUE(answered) << c.name;
        }
    }
  }
}

// The repair of a mission's conversation reads on from where its last check got to; after
// any change the list is what the whole repair makes of it.
TEST(LoopRules, PairingOfAConversationIsRepairedAsTheWholeList) {
  const json sys = {{"role", "system"}, {"content", "s"}};
  const json anchor = {{"role", "user"}, {"content", "[ENVIRONMENT_ANCHOR] w"}};
  const auto assistant = [](std::initializer_list<const char*> ids) {
    json calls = json::array();
    for (const char* id : ids) calls.push_back(call(id, "run_shell"));
    return json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
  };
  // The default is a JSON null, not a string: assistant messages here have null content, and
  // asking for a string would throw on them.
  const auto is_anchor = [](const json& m) { return m.value("content", json()) == "[ENVIRONMENT_ANCHOR] w"; };
  // The steps run in order on one conversation, each starting from the repaired result of the one
  // before, so the positions used in the edits depend on this order.
  const std::vector<std::pair<const char*, std::function<void(Conversation&)>>> steps = {
      {"a sound round",
       [&](Conversation& c) {
         c.push_back(message(assistant({"a"})));
         c.push_back(message(tool_msg("a", "ok")));
       }},
      {"anchor moved",
       [&](Conversation& c) {
         // Erasing the anchor shifts every message after it, so a position remembered from the
         // last check no longer points at the same message.
         varnel::testing::erase_if_json(c, is_anchor);
         c.push_back(message(anchor));
       }},
      {"an unanswered call",
       [&](Conversation& c) {
         c.push_back(message(assistant({"b", "c"})));
         c.push_back(message(tool_msg("b", "ok")));
       }},
      {"rounds after",
       [&](Conversation& c) {
         // Three sound rounds follow the repaired one, so the later edits near the start lie well
         // behind the point the scan has reached.
         for (const char* id : {"d", "e", "f"}) {
           c.push_back(message(assistant({id})));
           c.push_back(message(tool_msg(id, "ok")));
         }
       }},
      {"an early answer dropped",
       [&](Conversation& c) { varnel::testing::edit_all_json(c, [](json& l) { l.erase(l.begin() + 2); }); }},
      {"an early call renamed",
       [&](Conversation& c) { varnel::testing::edit_json(c, 3, [](json& m) { m["tool_calls"][0]["id"] = "zz"; }); }},
      {"an orphan at the end", [&](Conversation& c) { c.push_back(message(tool_msg("late", "x"))); }},
      {"anchor moved again",
       [&](Conversation& c) {
         varnel::testing::erase_if_json(c, is_anchor);
         c.push_back(message(anchor));
       }},
      {"a null call list",
       [&](Conversation& c) {
         c.push_back(message({{"role", "assistant"}, {"content", "x"}, {"tool_calls", nullptr}}));
       }},
      {"an answer with a numbered id",
       [&](Conversation& c) {
         // The answer's id is a number and cannot pair with "h", so this step leaves both an
         // unanswered call and a stray answer.
         c.push_back(message(assistant({"h"})));
         c.push_back(message({{"role", "tool"}, {"tool_call_id", 9}, {"content", "x"}}));
       }},
      {"replaced whole",
       [&](Conversation& c) {
         // The conversation object itself is replaced by a shorter one while the scan still
         // remembers the old; the call "g" in it has no answer and must be repaired all the same.
         c = as_conversation(json::array({sys, assistant({"g"})}));
       }},
  };
  Conversation c = as_conversation(json::array({sys, anchor}));
  // One scan is kept through all steps. A fresh one for each step would read the whole list and
  // never test the resuming.
  PairingScan scan;
  json whole = c.to_json();
  for (const auto& [name, change] : steps) {
    change(c);
    // The copy has to be taken before either repair, so that the full repair and the resumed one
    // start from the same list.
    Conversation read_whole = c;
    protocol::repair_tool_pairing(read_whole);
    whole = read_whole.to_json();
    protocol::repair_tool_pairing(c, scan);
    EXPECT_EQ(c.to_json(), whole) << name;
    protocol::repair_tool_pairing(c, scan);  // nothing changed since: nothing to read or repair
    EXPECT_EQ(c.to_json(), whole) << name;
  }
}

TEST(LoopRules, ReactiveCompactionNeverKeepsAnOrphanedTail) {
  json three = json::array({{{"role", "system"}, {"content", "s"}},
                            {{"role", "user"}, {"content", "u"}},
                            {{"role", "assistant"}, {"content", "a"}}});
  EXPECT_EQ(reactive_compaction(three), 4u);
  // With two messages besides the system one there is nothing to summarize, yet the notice is
  // still put at index 1, which is how three messages become four.
  EXPECT_EQ(three[1]["content"], "[Context compacted: 0 earlier messages summarized. 2 recent preserved.]");

  // The last five start inside a tool turn: the cut moves back to its assistant call.
  json m = json::array({{{"role", "system"}, {"content", "s"}}, {{"role", "user"}, {"content", "u"}}});
  json calls = json::array();
  for (int i = 0; i < 4; ++i) calls.push_back(call("c" + std::to_string(i), "read_file"));
  m.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}});
  // The list now holds the system message, "u", the call turn and four answers; with "next" it has
  // eight. The last five would be the four answers and "next", without the call they belong to.
  for (int i = 0; i < 4; ++i) m.push_back(tool_msg("c" + std::to_string(i), "ok", "read_file"));
  m.push_back({{"role", "user"}, {"content", "next"}});
  reactive_compaction(m);
  // The system message and the notice take the first two places, so the kept tail begins with the
  // assistant turn.
  EXPECT_EQ(m[2]["role"], "assistant");
  EXPECT_EQ(varnel::testing::strict_request_violations(json{{"messages", m}}), std::vector<std::string>{});
}

TEST(LoopRules, FailedDirectionsAndTracker) {
  json calls = json::array(
      {call("1", "run_shell", {{"command", "make"}}), call("2", "read_file", {{"path", "x"}}), call("3", "run_shell")});
  // Three kinds of failure text: an error of two lines, a policy block and a failed sandbox check.
  json results =
      json::array({tool_msg("1", "Error: make failed\nmore"), tool_msg("2", "BLOCKED by policy", "read_file"),
                   tool_msg("3", "Sandbox build/test failed")});
  std::vector<std::string> dirs;
  record_failed_directions(dirs, results);
  // Each entry is the tool's name and the first line of its answer only; "more" is dropped.
  EXPECT_EQ(dirs, (std::vector<std::string>{"run_shell: Error: make failed", "read_file: BLOCKED by policy",
                                            "run_shell: Sandbox build/test failed"}));
  // The same round again adds nothing, as entries already listed are skipped.
  record_failed_directions(dirs, results);
  EXPECT_EQ(dirs.size(), 3u);
  for (int i = 0; i < 30; ++i)
    record_failed_directions(dirs, json::array({tool_msg("x", "Error: n" + std::to_string(i))}));
  // Three entries and thirty new ones make 33, which are cut to 25 with the newest at the end.
  EXPECT_EQ(dirs.size(), 25u);
  EXPECT_EQ(dirs.back(), "run_shell: Error: n29");

  FailureTracker t;
  update_failure_tracker(t, results, calls);
  // Only the error and the block count. The sandbox failure is listed as a failed direction but is
  // no tool failure here, and coming last in the round it does not reset the count.
  EXPECT_EQ(t.consecutive_failures, 2u);
  // A round without a counted failure sets the run of failures back to zero.
  update_failure_tracker(t, json::array({tool_msg("3", "Sandbox build/test failed")}), calls);
  EXPECT_EQ(t.consecutive_failures, 0u);
  // Together with the first round this makes three times the same call with the same error.
  for (int i = 0; i < 2; ++i)
    update_failure_tracker(t, json::array({tool_msg("1", "Error: make failed\nmore")}), calls);
  std::uint32_t top = 0;
  // The keys contain a fingerprint, so the test looks for the highest count instead of a key. It
  // comes to 3 because the signature counts, unlike the run of failures, survive the reset in
  // between.
  for (const auto& [k, v] : t.signature_counts) top = std::max(top, v);
  EXPECT_EQ(top, 3u);
}

// Repeated failures are counted per call: the tool's name, the fingerprint of its
// arguments (member order does not matter; unreadable arguments count as {}) and the
// start of the error; a result without its call has an empty fingerprint.
TEST(LoopRules, FailureSignaturesUseTheCallFingerprint) {
  // Takes the arguments as raw text, which the call helper cannot do: it dumps a JSON value, so
  // its text is always valid.
  auto raw = [](const std::string& id, const std::string& args) {
    return json{{"id", id}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", args}}}};
  };
  json calls = json::array({raw("1", R"({"path":"a.txt"})"), raw("2", R"({"b":1,"a":2})"), raw("3", R"({"a":2,"b":1})"),
                            raw("4", "{not json")});
  FailureTracker t;
  // All five results come in one round; the id 9 belongs to none of the calls.
  update_failure_tracker(t,
                         json::array({tool_msg("1", "Error: nope", "read_file"), tool_msg("2", "Error: x", "read_file"),
                                      tool_msg("3", "Error: x", "read_file"), tool_msg("4", "Error: bad", "read_file"),
                                      tool_msg("9", "Error: lost", "read_file")}),
                         calls);
  // Computed from the arguments so that the test states the rule itself: calls 2 and 3 share this
  // fingerprint and therefore one entry with a count of 2.
  const std::string same = context::tool_call_fingerprint("read_file", json{{"a", 2}, {"b", 1}}).hash;
  // The whole map is compared, so a stray extra signature fails as well. The two fingerprints
  // written out pin the hash itself: a change in how it is computed shows up here.
  EXPECT_EQ(t.signature_counts, (std::map<std::string, std::uint32_t>{{"read_file|c837e7080dcc05fd|Error: nope", 1},
                                                                      {"read_file|" + same + "|Error: x", 2},
                                                                      {"read_file|5477a4babbc26733|Error: bad", 1},
                                                                      {"read_file||Error: lost", 1}}));
}
