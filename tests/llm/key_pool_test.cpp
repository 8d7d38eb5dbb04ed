// Route choice, candidate rules, usage accounting and content transforms.
#include <gtest/gtest.h>

#include "llm/content.hpp"
#include "llm/key_pool.hpp"
#include "llm/usage.hpp"
#include "llm/wire.hpp"
#include "protocol/conversation.hpp"
#include "store/api_keys.hpp"
#include "llm_fixture.hpp"
#include "tools/definitions.hpp"

namespace varnel::testing {
namespace {

// Checks which keys a call may use and in what order, how a reply's usage becomes a charge on a
// key, and how message content is reshaped for a key or a log. The database cases insert rows with
// add_key or SQL, call the llm functions and read the effect back. Choice and accounting meet in
// the tokens_used column: a charge raises it, and the next choice sorts by it. Ids count up from 1
// in the order of insertion, and the cases rely on that when they name a key by number.
class KeyPool : public LlmTest {};

TEST_F(KeyPool, CandidatesInOrderAndRefusedRows) {
  add_key("a", "https://a/v1", "m", "sk", "chat", 500);
  add_key("  ", "http://127.0.0.1:8/v1//", "m", "", "chat", 20);  // local, keyless: accepted
  add_key("c", "https://c/v1", "m", "sk", "chat", 300);
  add_key("d", "https://d/v1", "m", "", "chat", 1);      // no key, not local
  add_key("e", "https://e/v1", "   ", "sk", "chat", 2);  // blank model
  // At 0 tokens this row would lead the list if image keys were taken for chat calls.
  add_key("img", "https://i/v1", "m", "sk", "image", 0);
  auto list = llm::select_chat_keys_for_call(*db, std::nullopt);
  ASSERT_EQ(list.size(), 3u);
  // Three of the six rows qualify, ordered by tokens used: 20, 300, 500. The blank label is
  // replaced by one made from the row's id, and the trailing slashes are gone from the URL.
  EXPECT_EQ(list[0].label, "key#2");
  EXPECT_EQ(list[0].base_url, "http://127.0.0.1:8/v1");
  EXPECT_EQ(list[1].label, "c");
  EXPECT_EQ(list[2].label, "a");
  // -1 puts no limit on the list, while an id without a row gives no candidates instead of falling
  // back to other keys.
  EXPECT_EQ(llm::select_chat_keys_for_call(*db, -1).size(), 3u);
  EXPECT_TRUE(llm::select_chat_keys_for_call(*db, 9).empty());
  EXPECT_EQ(llm::select_chat_keys(*db, 9, *settings).error(), "Key id 9 not found in Key Pool.");
  EXPECT_EQ(llm::no_key_error_text(*db, 5),
            "Key 'e' is missing base URL or model (url=\"https://e/v1\" model=\"   \"). Fill them in Settings → Key "
            "Pool; they are not inherited from another key.");
  // The fixture's hosted base ends in a slash, so this also shows that the slash is trimmed.
  auto hosted = llm::select_chat_keys(*db, -2, *settings).value();
  EXPECT_EQ(hosted.model, "vr-pro");
  EXPECT_EQ(hosted.base_url, server.base_url());
  // Row 6 is the image key, so it does not pass as a chat key; -1 names no row and is handed back
  // as it is.
  EXPECT_EQ(llm::chat_key_or_none(*db, 6), std::nullopt);
  EXPECT_EQ(llm::chat_key_or_none(*db, -1), -1);
  EXPECT_FALSE(llm::key_capability(*db, 1));

  // With the pool emptied, the llm_config row is the one candidate left. It has no key_id because
  // no api_keys row stands behind it.
  exec("DELETE FROM api_keys; UPDATE llm_config SET model_id = 'llama3', provider_url = 'http://localhost:11434/v1/'");
  auto cfg = llm::select_chat_keys_for_call(*db, std::nullopt);
  ASSERT_EQ(cfg.size(), 1u);
  EXPECT_EQ(cfg[0].label, "llm_config");
  EXPECT_FALSE(cfg[0].key_id);
  // The poisoned lock shows as an empty list from one call and as an error text from the other.
  // This has to stay last, since the helpers need the lock too.
  db->poison_for_test();
  EXPECT_TRUE(llm::select_chat_keys_for_call(*db, std::nullopt).empty());
  EXPECT_EQ(llm::select_compaction_key(*db, *settings).error(), "DB Lock failed");
}

TEST(Routes, HostedTiersAndUrls) {
  // -1 keeps the tier the caller asked for and -2 turns it into pro. An ordinary row id such as 5
  // gives no hosted tier, even with the flag set.
  EXPECT_EQ(llm::hosted_tier_for_call(-1, "compress", false), "compress");
  EXPECT_EQ(llm::hosted_tier_for_call(-2, "compress", false), "pro");
  EXPECT_EQ(llm::hosted_tier_for_call(std::nullopt, "text", false), std::nullopt);
  EXPECT_EQ(llm::hosted_tier_for_call(0, "compress", true), "compress");
  EXPECT_EQ(llm::hosted_tier_for_call(5, "text", true), std::nullopt);
  for (std::string base : {"https://h/v1", " https://h/v1/ ", "https://h/v1///"})
    EXPECT_EQ(llm::chat_completions_url(base), "https://h/v1/chat/completions");
  protocol::Conversation none;
  // Without a model or tools the body leaves those members out instead of writing null, yet stream
  // is written even when false.
  EXPECT_EQ(llm::chat_request_text(none, true, nullptr, std::nullopt, false, "x"),
            R"({"max_tokens":8192,"messages":[],"stream":false})");
}

// Inside a round the charge waits for the round's commit, and whoever chooses keys
// before then sees it first: the key it made the busiest goes last.
TEST_F(KeyPool, ARoundsChargeJoinsItsCommitAndTheNextChoiceSeesIt) {
  // Key a starts 50 below b and would be chosen first; the charge of 100 lifts it to 200, past b's
  // 150.
  auto a = add_key("a", "https://a/v1", "m", "sk", "chat", 100);
  add_key("b", "https://b/v1", "m", "sk", "chat", 150);
  {
    store::RoundCommit round(*db);
    llm::charge_key_tokens(*db, round.id(), a, llm::LlmUsage{.total_tokens = 100}, std::nullopt);
    {
      // The inner block drops this guard before the key selection below runs.
      auto beside = db->lock_beside_held();
      ASSERT_TRUE(beside);
      auto used = beside->conn().query_one("SELECT tokens_used FROM api_keys WHERE id = ?1", {a},
                                           [](const store::Row& r) { return r.i64(0); });
      EXPECT_EQ(used.value_or(-1), 100);  // still queued
    }
    auto list = llm::select_chat_keys_for_call(*db, std::nullopt);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].label, "b");
  }
  EXPECT_EQ(tokens_of(a), 200);
  // Outside a round it is written at once.
  llm::charge_key_tokens(*db, store::RoundId{}, a, llm::LlmUsage{.total_tokens = 5}, std::nullopt);
  EXPECT_EQ(tokens_of(a), 205);
}

TEST_F(KeyPool, UsageAccounting) {
  auto k = add_key("k", "https://k/v1", "m");
  struct Case {
    json reply;
    // The change in the key's stored count, then the total handed back to the caller. They differ
    // when the reply reports no positive total: the row is charged an estimate and the returned
    // total stays 0.
    std::int64_t added, total;
    double cost;
  };
  // The estimate is a quarter of the text's length: 1000 characters add 250, and "abc" adds 3 / 4
  // = 0. A reply with no text adds 50. An explicit total of 0 is not replaced by the sum 10 + 10,
  // counts that are not integers are ignored, and a cost inside usage wins over one beside it.
  std::vector<Case> cases = {
      {{{"usage", {{"prompt_tokens", 120}, {"completion_tokens", 30}}}}, 150, 150, 0},
      {chat_reply(std::string(1000, 'x')), 250, 0, 0},
      {{{"choices", json::array({{{"message", {{"content", nullptr}}}}})}}, 50, 0, 0},
      {{{"usage", {{"prompt_tokens", 10}, {"completion_tokens", 10}, {"total_tokens", 0}}}}, 50, 0, 0},
      {{{"cost", 0.5}, {"usage", {{"total_tokens", 1}, {"cost", 0.25}}}}, 1, 1, 0.25},
      {{{"cost", 0.5}}, 50, 0, 0.5},
      {chat_reply("abc"), 0, 0, 0},
      {{{"usage", {{"total_tokens", 1.5}, {"prompt_tokens", "3"}}}}, 50, 0, 0},
  };
  for (const auto& c : cases) {
    // All cases charge the same key, so only the difference around each call is compared.
    auto before = tokens_of(k);
    auto u = llm::record_llm_usage(*db, store::RoundId{}, k, c.reply);
    EXPECT_EQ(tokens_of(k) - before, c.added) << c.reply.dump();
    EXPECT_EQ(u.total_tokens, c.total) << c.reply.dump();
    EXPECT_DOUBLE_EQ(u.cost, c.cost) << c.reply.dump();
  }
  auto before = tokens_of(k);
  // Without a key id the usage is still read from the reply, but no row is charged.
  EXPECT_EQ(llm::record_llm_usage(*db, store::RoundId{}, std::nullopt, cases[0].reply).total_tokens, 150);
  EXPECT_EQ(tokens_of(k), before);
}

TEST(Content, VisionAndImageParts) {
  // Words match whole and in either case. Comma, plus, slash and the wide space U+3000 separate
  // them; a hyphen does not, so "vision-pro" is one unknown word.
  for (const auto& [cap, want] : std::vector<std::pair<std::string, bool>>{{"VISION", true},
                                                                           {"chat,vision", true},
                                                                           {"chat+IMAGE-URL", true},
                                                                           {"chat/image_input", true},
                                                                           {"chat\u3000multimodal", true},
                                                                           {"visionary", false},
                                                                           {"vision-pro", false},
                                                                           {"chat", false},
                                                                           {"", false}})
    EXPECT_EQ(llm::is_vision_capability(cap), want) << cap;

  json msgs = json::array({{{"role", "user"},
                            {"name", "n"},
                            {"content", json::array({{{"type", "text"}, {"text", "look"}},
                                                     {{"type", "image_url"}, {"image_url", {{"url", "u"}}}},
                                                     {{"type", "audio"}}})}},
                           {{"role", "user"}, {"content", json::array({{{"type", "audio"}}})}}});
  // A key without vision is sent each list of parts as its texts, a notice per image.
  auto sent = [&](bool vision) {
    auto conversation = protocol::Conversation::from_json(msgs).value();
    return json::parse(llm::chat_request_text(conversation, vision, nullptr, "m", true))["messages"];
  };
  // The text and the image notice are joined by a newline and the audio part adds nothing. A
  // message of audio alone is kept with empty content, so the list keeps its length.
  auto out = sent(false);
  EXPECT_EQ(out[0]["content"], "look\n" + std::string(llm::kImageOmitted));
  EXPECT_EQ(out[0]["name"], "n");
  EXPECT_EQ(out[1]["content"], "");
  EXPECT_EQ(sent(true), msgs);

  // Null content is no obstacle when there are tool calls to name; the tool message below has
  // neither and gets no summary.
  EXPECT_EQ(llm::summarize_chat_message(
                {{"role", "assistant"},
                 {"content", nullptr},
                 {"tool_calls", json::array({{{"function", {{"name", "a"}}}}, {{"function", {{"name", "b"}}}}})}}),
            "[assistant] [Called tools: a, b]");
  EXPECT_EQ(llm::summarize_chat_message({{"role", "tool"}, {"content", nullptr}}), std::nullopt);
  EXPECT_EQ(llm::summarize_chat_message({{"content", std::string(1000, 'z')}})->size(), 4 + 800);
  // Only the first two bars separate fields, so the third keeps its own; with fewer than two bars
  // there is no result.
  EXPECT_EQ(llm::parse_snapshot_log_line("h|s|d|x"),
            std::make_tuple(std::string("h"), std::string("s"), std::string("d|x")));
  EXPECT_EQ(llm::parse_snapshot_log_line("h|s"), std::nullopt);
  std::vector<std::string> deny = {"task_complete", "run_shell"};
  // Being on the deny list does not remove task_complete, whereas run_shell is dropped.
  EXPECT_TRUE(llm::keep_tool_unless_denied({{"function", {{"name", "task_complete"}}}}, &deny, tools::definitions()));
  EXPECT_FALSE(llm::keep_tool_unless_denied({{"function", {{"name", "run_shell"}}}}, &deny, tools::definitions()));
}

// What a client keeps of the pool between calls: a lone key and the sign-in until a
// write reaches the key tables; several keys are read at each call, since the charge of
// every reply orders them.
TEST_F(KeyPool, KeptReadsFollowTheWritesThatChangeThem) {
  const auto a = add_key("a", "https://a/v1", "m", "sk", "chat", 10);
  llm::KeyReads kept;
  // Each run stands for one call: begin first, then the reads. The result lists the labels in the
  // order given, then the token, or "-" when signed out.
  auto labels = [&] {
    kept.begin(*db);
    std::string out;
    for (const auto& c : kept.chat_keys(*db, std::nullopt)) out += c.label + " ";
    return out + (kept.login_token(*db).value_or("-"));
  };
  EXPECT_EQ(labels(), "a -");
  // Writes by plain SQL and tells kept nothing, so the change has to be noticed from the database
  // side.
  auto write = [&](const std::string& sql) {
    auto g = db->lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->conn().execute_batch(sql));
  };
  write("INSERT OR REPLACE INTO vr_config (key, value) VALUES ('token', 'tok')");
  EXPECT_EQ(labels(), "a tok");
  const auto b = add_key("b", "https://b/v1", "m", "sk", "chat", 20);
  EXPECT_EQ(labels(), "a b tok");
  // The charge lifts a from 10 past b's 20, so b leads; the later one on b puts a in front again.
  // The set of keys stays the same, so only a fresh read can show the new order.
  ASSERT_TRUE(store::update_key_token_usage(*db, a, 50));
  EXPECT_EQ(labels(), "b a tok");
  ASSERT_TRUE(store::update_key_token_usage(*db, b, 50));
  EXPECT_EQ(labels(), "a b tok");
}

}  // namespace
}  // namespace varnel::testing
