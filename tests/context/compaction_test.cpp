// Staged and micro compaction, the summary requests and their quality check, and the
// pieces a summary rebuild is made of.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "context/compaction.hpp"
#include "context/summary_request.hpp"
#include "context/token_budget.hpp"
#include "support/conversation_json.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::context;
using varnel::protocol::Conversation;
using varnel::testing::as_conversation;
using varnel::testing::slurp;

namespace {

// `n` estimated tokens: one per word run of a single letter.
std::string tokens(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "a ";
  return s;
}
json msg(const std::string& role, const std::string& content) { return json{{"role", role}, {"content", content}}; }
json call(const std::string& id, const std::string& name) {
  return json{{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", "{}"}}}};
}
json tool(const std::string& id, const std::string& content) {
  return json{{"role", "tool"}, {"tool_call_id", id}, {"name", "run_shell"}, {"content", content}};
}
// System message, `body`, then eight small protected messages.
json conversation(std::vector<json> body, json last = msg("user", "go")) {
  json m = json::array({msg("system", "s")});
  for (auto& b : body) m.push_back(std::move(b));
  for (int i = 0; i < 7; ++i) m.push_back(msg(i % 2 ? "assistant" : "user", "ok"));
  m.push_back(std::move(last));
  return m;
}
// The passes on a list read afresh as a conversation, the list left as the pass leaves it.
std::uint8_t staged_list(json& list) {
  Conversation c = as_conversation(list);
  const auto stage = staged_compaction(c, "");
  list = c.to_json();
  return stage;
}
std::uint64_t micro_list(json& list) {
  Conversation c = as_conversation(list);
  const auto saved = micro_compact(c);
  list = c.to_json();
  return saved;
}
// The counts of what the list holds, worked out afresh: compact JSON and the estimate.
MessageTotals fresh_totals(const Conversation& c) {
  MessageTotals n;
  for (const auto& m : c) n.chars += m.to_json().dump().size();
  const Conversation again = as_conversation(c.to_json());
  n.tokens = estimate_message_tokens(std::span(again.messages()));
  return n;
}
}  // namespace

TEST(StagedCompaction, StagesByWhatTheyReclaim) {
  // Nine messages: nothing lies in range.
  json nine = json::array({msg("system", "s")});
  for (int i = 0; i < 8; ++i) nine.push_back(msg("tool", tokens(30000)));
  json before = nine;
  EXPECT_EQ(staged_list(nine), 3);
  EXPECT_EQ(nine, before);

  struct Case {
    const char* name;
    json messages;
    std::uint8_t stage;
  };
  json asst_calls = {{"role", "assistant"}, {"content", tokens(30000)}, {"tool_calls", json::array()}};
  std::vector<Case> cases = {
      {"big tool result",
       conversation({json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("a", "run_shell")}}},
                     tool("a", tokens(30000))}),
       1},
      {"big reasoning", conversation({msg("assistant", tokens(30000))}), 2},
      {"reasoning with a tool_calls array", conversation({asst_calls}), 3},
      {"big protected tail", conversation({tool("a", tokens(300))}, msg("user", tokens(30000))), 3},
  };
  for (auto& c : cases) EXPECT_EQ(staged_list(c.messages), c.stage) << c.name;
  EXPECT_EQ(cases[0].messages[2], json({{"role", "tool"},
                                        {"tool_call_id", "a"},
                                        {"name", "run_shell"},
                                        {"content", "[Trimmed: 30000 tokens → 50] " + tokens(100) + "…"}}));
  EXPECT_EQ(cases[1].messages[1]["content"], "[Earlier reasoning trimmed: 30000 tokens] " + tokens(100) + "…");
  EXPECT_EQ(cases[2].messages[1], asst_calls);
}

TEST(StagedCompaction, ThresholdsOfEachRule) {
  const std::string checkpoint = std::string(kCheckpointMarker) + " #1]\n" + std::string(400, 'x');
  json m = conversation({tool("a", tokens(200)), tool("b", tokens(201)), msg("system", std::string(300, 's')),
                         msg("system", std::string(301, 's')), msg("system", checkpoint)},
                        msg("user", tokens(30000)));
  EXPECT_EQ(staged_list(m), 3);
  EXPECT_EQ(m[1]["content"], tokens(200));
  EXPECT_TRUE(m[2]["content"].get<std::string>().starts_with("[Trimmed: 201 tokens → 50] "));
  EXPECT_EQ(m[3]["content"], std::string(300, 's'));
  EXPECT_TRUE(m[4]["content"].get<std::string>().starts_with("[System message trimmed: 76 tokens → 50] "));
  EXPECT_EQ(m[5]["content"], checkpoint);
}

// A pasted sandbox failure is cut whatever the role, and a cut answer or call stays
// paired: the result still passes a strict provider.
TEST(StagedCompaction, SandboxFailuresKeepTheirPairing) {
  const std::string failure = "🚨 Sandbox build/test failed:\n" + tokens(30000);
  json asst = {{"role", "assistant"}, {"content", failure}, {"tool_calls", {call("a", "run_shell")}}};
  for (bool micro : {false, true}) {
    json m = conversation({asst, tool("a", "Sandbox verification failed " + std::string(400, 'e'))});
    if (micro)
      EXPECT_GT(micro_list(m), 0u);
    else
      staged_list(m);
    EXPECT_EQ(m[1]["tool_calls"], asst["tool_calls"]) << micro;
    EXPECT_EQ(m[2]["tool_call_id"], "a") << micro;
    EXPECT_TRUE(m[2]["content"].get<std::string>().starts_with(micro ? "[Pruned Sandbox Build Error] "
                                                                     : "[Pruned Sandbox Build Error: "));
    EXPECT_EQ(varnel::testing::strict_violations(json{{"messages", m}}), std::vector<std::string>{}) << micro;
  }
}

TEST(MicroCompaction, TrimsByBytesOutsideTheLastSix) {
  json m = json::array({msg("system", std::string(500, 's')), tool("a", std::string(201, 't')),
                        msg("system", std::string(301, 's')), msg("assistant", std::string(301, 'r')),
                        msg("assistant", std::string(300, 'r'))});
  for (int i = 0; i < 6; ++i) m.push_back(msg("user", std::string(500, 'u')));
  EXPECT_EQ(micro_list(m), (201u - 140) + (301 - 140) + (301 - 170));
  EXPECT_EQ(m[0]["content"], std::string(500, 's'));
  EXPECT_EQ(m[1]["content"], "[Earlier result trimmed] " + std::string(100, 't') + "…");
  EXPECT_EQ(m[2], msg("system", "[System message trimmed] " + std::string(100, 's') + "…"));
  EXPECT_EQ(m[3]["content"], "[Earlier reasoning] " + std::string(150, 'r') + "…");
  EXPECT_EQ(m[4]["content"], std::string(300, 'r'));
  EXPECT_EQ(m[5]["content"], std::string(500, 'u'));

  json seven = json::array();
  for (int i = 0; i < 7; ++i) seven.push_back(tool("a", std::string(500, 't')));
  EXPECT_EQ(micro_list(seven), 0u);
}

// On a run's conversation, its messages' facts worked out, both passes change exactly what
// they change on the list read afresh, and every message they leave keeps what was worked
// out from it.
TEST(CompactionOfAConversation, SameListAndUntouchedMessagesKeepTheirFacts) {
  auto lists = [] {
    std::vector<json> out;
    out.push_back(
        conversation({json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call("a", "run_shell")}}},
                      tool("a", tokens(30000)), msg("user", "small"), msg("assistant", tokens(30000))}));
    out.push_back(conversation({msg("assistant", tokens(30000)), msg("user", "small")}, msg("user", tokens(30000))));
    out.push_back(conversation({tool("a", std::string(201, 't')), msg("user", "small"),
                                msg("system", "🚨 Sandbox build/test failed:\n" + std::string(400, 'e'))}));
    // Members of forms a typed message keeps as they came: trimmed, they stay so.
    out.push_back(
        conversation({json{{"role", "tool"}, {"tool_call_id", 9}, {"name", nullptr}, {"content", tokens(30000)}},
                      json{{"content", "🚨 Sandbox build/test failed:\n" + std::string(400, 'e')}, {"x", 1}},
                      json{{"role", 7}, {"content", "🚨 Sandbox build/test failed:\n" + std::string(400, 'e')}},
                      json{{"role", "assistant"}, {"content", tokens(30000)}, {"tool_calls", nullptr}}}));
    return out;
  };
  for (bool micro : {false, true}) {
    auto plain = lists();
    auto runs = lists();
    for (std::size_t k = 0; k < plain.size(); ++k) {
      Conversation c = as_conversation(runs[k]);
      (void)message_totals(c);  // every message's facts worked out
      if (micro) {
        EXPECT_EQ(micro_compact(c), micro_list(plain[k])) << k;
      } else {
        EXPECT_EQ(staged_compaction(c, ""), staged_list(plain[k])) << k;
      }
      ASSERT_EQ(c.to_json(), plain[k]) << micro << " " << k;
      std::size_t untouched = 0;
      for (std::size_t i = 0; i < c.size(); ++i) {
        if (c[i].to_json() != runs[k][i]) continue;
        ++untouched;
        const auto* facts = c.kept().of(i, c[i]);
        EXPECT_TRUE(facts && facts->chars) << micro << " " << k << " message " << i;
      }
      EXPECT_LT(untouched, c.size()) << micro << " " << k;  // each list has something to trim
      // What is kept is what the list now holds.
      EXPECT_EQ(message_totals(c).chars, fresh_totals(c).chars) << micro << " " << k;
      EXPECT_EQ(message_totals(c).tokens, fresh_totals(c).tokens) << micro << " " << k;
    }
  }
}

// A run past its threshold compacts every round: carried from round to round, the passes'
// marks give the list and the figures a pass over the whole list gives, through growth,
// edits of earlier messages and a list replaced whole.
TEST(CompactionOfAConversation, MarkedPassesMatchWholePassesRoundAfterRound) {
  // Words whose trimmed excerpt falls under every limit, as prose does.
  auto prose = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "lorem ";
    return s;
  };
  for (bool micro : {false, true}) {
    Conversation marked = as_conversation(conversation({}));
    CompactionMarks marks;
    json whole = marked.to_json();
    auto append = [&](json m) {
      marked.push_back(varnel::testing::message(m));
      whole.push_back(std::move(m));
    };
    for (int round = 0; round < 40; ++round) {
      const std::string id = "c" + std::to_string(round);
      append(json{{"role", "assistant"},
                  {"content", round % 3 ? json(prose(120 + round)) : json(nullptr)},
                  {"tool_calls", {call(id, "run_shell")}}});
      append(tool(id, round % 4 ? prose(250 + 10 * round) : "short"));
      if (round % 7 == 3) append(msg("system", "🚨 Sandbox build/test failed:\n" + prose(80)));
      if (round % 5 == 4) append(msg("assistant", prose(300)));
      if (round == 20) {  // an earlier message changes: the passes go back to it
        varnel::testing::edit_json(marked, 5, [&](json& m) { m["content"] = prose(400); });
        whole[5]["content"] = prose(400);
      }
      if (round == 30) {  // a rebuilt list: every mark is void
        json rebuilt = conversation({tool("r", prose(900)), msg("assistant", prose(900))});
        marked = as_conversation(rebuilt);
        whole = std::move(rebuilt);
      }
      if (micro) {
        ASSERT_EQ(micro_compact(marked, marks), micro_list(whole)) << round;
      } else {
        ASSERT_EQ(staged_compaction(marked, "", marks), staged_list(whole)) << round;
      }
      ASSERT_EQ(marked.to_json(), whole) << micro << " round " << round;
    }
  }
}

// A text dense enough that its excerpt is still over the limit is trimmed once: a marked
// pass does not trim the trimmed text again every round, nor count that as reclaimed.
TEST(CompactionOfAConversation, ATrimmedMessageIsTrimmedOnce) {
  Conversation c = as_conversation(conversation({msg("assistant", tokens(5000))}));
  CompactionMarks marks;
  EXPECT_EQ(staged_compaction(c, "", marks), 2);
  const json once = c[1].to_json();
  EXPECT_TRUE(once["content"].get<std::string>().starts_with("[Earlier reasoning trimmed: 5000 tokens] ")) << once;
  for (int round = 0; round < 3; ++round) {
    c.push_back(varnel::testing::message(msg("user", "more")));
    EXPECT_EQ(staged_compaction(c, "", marks), 3) << round;
    EXPECT_EQ(c[1].to_json(), once) << round;
  }
}

TEST(SummaryRequest, LinesChecksAndSystemText) {
  EXPECT_EQ(kSummarizerSystemPrompt.size(), 1263u);
  json asst = {{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls", {call("1", "read_file"), call("2", "list_directory")}}};
  json m = json::array(
      {msg("system", "hidden"), msg("user", "do it"), asst, msg("system", std::string(kCheckpointMarker) + " #1]\nold"),
       json{{"role", "user"}, {"content", json::array({{{"type", "image_url"}}})}},
       json{{"role", "user"}, {"content", json::array({{{"type", "text"}, {"text", "a"}}, {{"text", "b"}}})}}});
  const auto typed = *protocol::Conversation::from_json(m);
  const std::string plain = summary_request("g", typed);
  EXPECT_EQ(plain,
            "The agent's original goal was: \"g\"\n\n=== CONVERSATION TO SUMMARIZE ===\n[user] do it\n---\n[assistant] "
            "[Called tools: read_file, list_directory]\n---\n[system] [SESSION CHECKPOINT #1]\nold\n---\n[user] a b\n\n"
            "=== END OF CONVERSATION ===\n\nNow produce the structured summary following the template exactly.");
  const std::string excl = summary_request_excluding_checkpoints("g", typed);
  EXPECT_EQ(excl.find("old"), std::string::npos);
  EXPECT_NE(excl.find("Do NOT invent progress."), std::string::npos);
  EXPECT_EQ(summarize_chat_message(msg("user", std::string(900, 'x')))->size(), std::string("[user] ").size() + 800);

  const std::string head = "## Goal\nx\n## Progress\n";
  struct Case {
    std::string text;
    bool pass;
  };
  for (const auto& c : std::vector<Case>{{head + std::string(79 - head.size(), '.'), false},
                                         {head + std::string(80 - head.size(), '.'), true},
                                         {"# GOAL fix it, touched src/main.rs " + std::string(60, '.'), true},
                                         {"## Goal only, no files and no progress " + std::string(60, '.'), false}})
    EXPECT_EQ(summary_has_required_sections(c.text), c.pass) << c.text;
}

TEST(SummaryRebuild, HistoryCheckpointAndReinjection) {
  varnel::testing::TempHome home;
  const std::string ws = home.path().string();
  json m = json::array({msg("system", "s"),
                        json{{"role", "user"}, {"content", json::array({{{"text", "a"}}, {{"text", "b"}}})}},
                        json{{"content", nullptr}}});
  const std::string path = save_precompaction_history(ws, *protocol::Conversation::from_json(m), 2);
  EXPECT_EQ(path, ws + "/.varnel/brain/history_2.md");
  EXPECT_EQ(
      slurp(path),
      "# Conversation History (Pre-compaction)\n\n## Message 0 [system]\ns\n\n---\n\n## Message 1 [user]\na\nb\n\n"
      "---\n\n## Message 2 [?]\n(no content)\n\n---\n\n");

  EXPECT_EQ(session_checkpoint("sum", 2, path).to_json(),
            msg("system", "[SESSION CHECKPOINT #2]\nsum\n\n📁 Full history saved to: " + path));

  ProjectBlocks blocks{"wm", "", "ev", ""};
  const auto as_json = [](const std::vector<protocol::ChatMessage>& list) {
    json out = json::array();
    for (const auto& m : list) out.push_back(m.to_json());
    return out;
  };
  json re = as_json(reinjected_project_context("goal", "fast", std::string(20000, 'p'), "   ", blocks));
  ASSERT_EQ(re.size(), 4u);
  EXPECT_TRUE(re[0]["content"].get<std::string>().ends_with("\nTask mode: fast."));
  EXPECT_EQ(re[1]["content"], "[PROJECT CONTEXT — re-injected after compaction]\n" + std::string(12000, 'p'));
  EXPECT_EQ(re[2]["content"], "wm");
  EXPECT_EQ(re[3]["content"], "ev");
  EXPECT_EQ(as_json(reinjected_project_context("g", "standard", " ", " team ", {}))[1]["content"],
            "[TEAM ROSTER REMINDER]\nteam\nYou remain the mission driver; specialists only via delegate_to_agent.");
}
