// Context maintenance of the follow-up: image collapse, the compaction trigger and its
// fallback summary, and the periodic re-injection.
#include "chat/followup_context.hpp"
#include "context/token_budget.hpp"
#include "followup_fixture.hpp"
#include "support/conversation_json.hpp"

namespace varnel::testing::followup {
namespace {

json text_message(const std::string& role, std::string text) {
  return json{{"role", role}, {"content", std::move(text)}};
}

// These tests call the maintenance functions directly on a hand-built state, so no follow-up turn
// and no loop runs around them.
class Maintain : public Followup {
 protected:
  // The state borrows the fixture's services by pointer, so it must not outlive the test. Its
  // model name is the one big_list and the window check use; they have to agree for the threshold
  // to match.
  chat::FollowupState state() {
    chat::FollowupState s;
    s.services = &*services;
    s.task_id = "t1";
    s.workspace = ws.string();
    s.message = "the follow-up";
    s.goal = "Summarise";
    s.model_name = "fake-model";
    return s;
  }
  // Messages that together exceed the compaction threshold.
  protocol::Conversation big_list(std::size_t n) {
    // The 100 extra characters make up for the integer division. With n = 6 the five fillers lose
    // at most 4 characters to rounding and gain 500, so they pass the threshold on their own. n
    // must be at least 2, or this divides by zero.
    const std::uint64_t each = chat::compaction_threshold("fake-model") / (n - 1) + 100;
    json list = json::array({text_message("system", "prompt")});
    for (std::size_t i = 1; i < n; ++i) list.push_back(text_message("assistant", std::string(each, 'x')));
    return as_conversation(std::move(list));
  }
};

// The limit counts messages, not images: of four messages the last two are the third image message
// and the plain answer, so the second image message is collapsed although it holds one of the last
// two images.
TEST_F(Maintain, OlderImagesCollapseAndTheLastTwoKeepTheirParts) {
  json parts = json::array({json{{"type", "text"}, {"text", "look"}},
                            json{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}, json{{"type", "audio"}}});
  json list =
      json::array({json{{"role", "user"}, {"content", parts}, {"extra", 1}}, json{{"role", 7}, {"content", parts}},
                   json{{"role", "user"}, {"content", parts}}, text_message("assistant", "ok")});
  protocol::Conversation conversation = as_conversation(list);
  chat::collapse_old_images(conversation);
  list = conversation.to_json();
  // The text part and a placeholder for the image are joined into one string; the audio part and
  // the extra key are gone. The numeric role of the second message comes out as user.
  EXPECT_EQ(list[0], text_message("user", "look\n[Image previously processed]"));
  EXPECT_EQ(list[1], text_message("user", "look\n[Image previously processed]"));
  EXPECT_EQ(list[2]["content"], parts);
}

TEST_F(Maintain, SixMessagesAboveTheThresholdAreLeftSevenAreCompacted) {
  add_task("Summarise");
  auto s = state();
  s.messages = big_list(6);
  chat::maintain_followup_context(s);
  EXPECT_EQ(s.messages.size(), 6u);
  EXPECT_EQ(s.compaction_count, 0u);
  auto usage = events.named("context-usage");
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0]["usage_percent"], s.usage_percent);
  EXPECT_EQ(usage[0]["window_chars"], context::model_context_window("fake-model"));

  s.messages = big_list(7);
  // Any summary request fails, a repeated one too, so the checkpoint can only hold the fallback
  // text.
  server.script(kChat, error_status(500, "down"));
  server.always(kChat, error_status(500, "down"));
  chat::maintain_followup_context(s);
  EXPECT_EQ(s.compaction_count, 1u);
  std::ifstream in(ws / ".varnel/brain/checkpoint_followup_1.md");
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, "Context compacted.");
  // No user message in the list: the follow-up text stands in for it.
  ASSERT_GE(s.messages.size(), 4u);
  const json kept = s.messages.to_json();
  EXPECT_EQ(kept[0], text_message("system", "prompt"));
  // Only the start is compared, because the saved history's path follows it and lies in the
  // temporary home.
  EXPECT_TRUE(kept[1]["content"].get<std::string>().starts_with(
      "[SESSION CHECKPOINT #1]\nContext compacted.\n\n📁 Full history saved to: "));
  EXPECT_EQ(kept[2], text_message("user", "the follow-up"));
  EXPECT_EQ(events.named("context-usage").size(), 2u);
}

TEST_F(Maintain, EveryFifthIterationReinjectsTheWorkingMemory) {
  auto s = state();
  s.messages = as_conversation(json::array({text_message("system", "prompt"), text_message("user", "hi")}));
  struct Case {
    std::uint32_t iteration;
    bool read;
    bool artifact;
    std::size_t added;
  };
  // Nothing is added at 7, which is no multiple of five, nor at 15, where an artifact stands
  // without a cached read.
  for (const Case& c :
       {Case{5, true, false, 1}, Case{10, true, true, 2}, Case{15, false, true, 0}, Case{7, true, true, 0}}) {
    SCOPED_TRACE(c.iteration);
    // The state is shared by the cases, so without this reset iteration 15 would still see the
    // read of iteration 10.
    s.tool_state = {};
    if (c.read) s.tool_state.read_cache["a.txt"] = dispatch::ReadCacheEntry{};
    if (c.artifact) {
      dispatch::ArtifactEntry a;
      a.path = "a.txt";
      a.action = "created";
      s.tool_state.artifacts.push_back(a);
    }
    s.iteration = c.iteration;
    // The list keeps growing from case to case: it holds 2, 3, 5 and 5 messages at this point.
    const auto before = s.messages.size();
    chat::maintain_followup_context(s);
    ASSERT_EQ(s.messages.size(), before + c.added);
    if (c.added > 0) {
      EXPECT_EQ(s.messages[before].to_json()["content"], chat::followup_working_memory(s));
    }
    if (c.added > 1) {
      EXPECT_EQ(s.messages[before + 1].to_json()["content"], chat::followup_evidence_blocks(s));
    }
  }
}

}  // namespace
}  // namespace varnel::testing::followup
