/*
 * Checks the pool of API keys and the single llm_config row that depends on it. The first tests
 * cover listing, editing, token counts and refused arguments. The later ones cover deletion, after
 * which the config row may have to move to another key of the pool. Rows are added through the
 * store, and SQL is used for states that it would not write itself, such as NULL or wrongly typed
 * columns.
 */
#include <gtest/gtest.h>

#include <limits>

#include "store/api_keys.hpp"
#include "store/llm_config.hpp"
#include "store_fixture.hpp"

using namespace varnel;
using namespace varnel::store;

namespace {

class ApiKeys : public varnel::testing::StoreTest {
 public:
  std::int64_t add(const std::string& key, const std::string& model, const std::string& url,
                   const std::optional<std::string>& cap = std::nullopt, const std::string& provider = "openai") {
    auto r = add_api_key(*db, provider, key, "label", url, model, cap);
    EXPECT_TRUE(r) << r.error();
    return *r;
  }
  // Fills row 1 with the marks p0, m0 and u0, so a test can tell an untouched row from one that
  // was rewritten. The row must exist, since this is an UPDATE.
  void set_config_key(const std::string& key) {
    exec("UPDATE llm_config SET provider = 'p0', api_key = '" + key +
         "', model_id = 'm0', provider_url = 'u0' WHERE id = 1");
  }
  LlmConfigRecord config() { return *get_llm_config(*db); }
};

TEST_F(ApiKeys, ListingShapesAndDefaults) {
  EXPECT_EQ(dispatcher.call("get_api_keys")->dump(), "[]");
  add("sk-1", "gpt", "https://a");
  // An empty capability is listed as it was given, unlike an absent or null one, which is listed
  // as chat.
  add("sk-2", "gpt", "https://a", "");
  ASSERT_TRUE(dispatcher.call(
      "add_api_key",
      {{"provider", "x"}, {"keyValue", "k"}, {"label", "l"}, {"baseUrl", ""}, {"model", ""}, {"capability", nullptr}}));
  // An older file's row whose migrated columns are NULL, and a row that cannot be read.
  exec(
      "INSERT INTO api_keys (provider, key_value, label, base_url, model, tokens_used, capability) "
      "VALUES ('old', 'k', 'l', NULL, NULL, NULL, NULL)");
  exec("INSERT INTO api_keys (provider, key_value, label, tokens_used) VALUES ('bad', 'k', 'l', 'many')");

  auto list = dispatcher.call("get_api_keys");
  ASSERT_TRUE(list) << list.error();
  // Five rows were written; the one with text in tokens_used is left out and does not make the
  // listing fail.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ(
      (*list)[0].dump(),
      R"({"id":1,"provider":"openai","key_value":"sk-1","label":"label","base_url":"https://a","model":"gpt","tokens_used":0,"capability":"chat"})");
  EXPECT_EQ((*list)[1]["capability"], "");
  EXPECT_EQ((*list)[2]["capability"], "chat");
  // NULL columns come out as empty strings, a count of 0 and the capability chat.
  EXPECT_EQ(
      (*list)[3].dump(),
      R"({"id":4,"provider":"old","key_value":"k","label":"l","base_url":"","model":"","tokens_used":0,"capability":"chat"})");
}

TEST_F(ApiKeys, DuplicatesGetTheirOwnIds) {
  // The two calls may run in either order, which does not matter as only the difference of the ids
  // is compared.
  EXPECT_NE(add("same", "m", "u"), add("same", "m", "u"));
  EXPECT_EQ(get_api_keys(*db)->size(), 2u);
}

TEST_F(ApiKeys, OnlyLabelAndModelAreEditable) {
  auto id = add("sk", "m", "u");
  ASSERT_TRUE(dispatcher.call("update_api_key_field", {{"id", id}, {"field", "label"}, {"value", "L2"}}));
  ASSERT_TRUE(dispatcher.call("update_api_key_field", {{"id", id}, {"field", "model"}, {"value", "M2"}}));
  // Names are matched exactly, so Label is refused just like a real column that is closed to
  // editing, and an empty name is quoted in the message as it is.
  for (const char* field : {"Label", "provider", "key_value", "base_url", ""}) {
    auto r = dispatcher.call("update_api_key_field", {{"id", id}, {"field", field}, {"value", "x"}});
    EXPECT_EQ(r.error(), std::string("Field '") + field + "' cannot be edited");
  }
  auto k = get_api_keys(*db)->at(0);
  EXPECT_EQ(k.label, "L2");
  EXPECT_EQ(k.model, "M2");
  EXPECT_EQ(k.provider, "openai");
  EXPECT_EQ(k.key_value, "sk");
}

TEST_F(ApiKeys, TokenUsageAddsAndMayGoNegative) {
  auto id = add("sk", "m", "u");
  ASSERT_TRUE(dispatcher.call("update_key_token_usage", {{"id", id}, {"tokens", 100}}));
  ASSERT_TRUE(dispatcher.call("update_key_token_usage", {{"id", id}, {"tokens", -250}}));
  // No row has this id, and the update still counts as a success.
  ASSERT_TRUE(dispatcher.call("update_key_token_usage", {{"id", 999}, {"tokens", 5}}));
  // 0 + 100 - 250 gives -150; the count is not held at zero.
  EXPECT_EQ(get_api_keys(*db)->at(0).tokens_used, -150);
}

TEST_F(ApiKeys, TokenUsageSaturatesAtTheIntegerRange) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  auto id = add("sk", "m", "u");
  ASSERT_TRUE(update_key_token_usage(*db, id, kMax - 10));
  // One past the largest 64-bit integer. Plain SQLite addition would turn the sum into a
  // floating-point value, so the update has to stop at the limit.
  ASSERT_TRUE(update_key_token_usage(*db, id, 11));
  ASSERT_EQ(get_api_keys(*db)->size(), 1u);  // still an integer, so still listed
  EXPECT_EQ(get_api_keys(*db)->at(0).tokens_used, kMax);
  ASSERT_TRUE(update_key_token_usage(*db, id, kMax));
  EXPECT_EQ(get_api_keys(*db)->at(0).tokens_used, kMax);
  ASSERT_TRUE(update_key_token_usage(*db, id, -5));
  EXPECT_EQ(get_api_keys(*db)->at(0).tokens_used, kMax - 5);
  // From kMax - 5 this step gives -6, still in range. The next one would pass the lower end and so
  // stops at kMin.
  ASSERT_TRUE(update_key_token_usage(*db, id, kMin));
  ASSERT_TRUE(update_key_token_usage(*db, id, kMin));
  ASSERT_EQ(get_api_keys(*db)->size(), 1u);
  EXPECT_EQ(get_api_keys(*db)->at(0).tokens_used, kMin);
}

TEST_F(ApiKeys, PoisonedLockComesFirst) {
  db->poison_for_test();
  EXPECT_EQ(get_api_keys(*db).error(), "Failed to lock db");
  // The field provider is not editable, yet the lock error comes back, so the lock is taken before
  // the field is checked.
  EXPECT_EQ(update_api_key_field(*db, 1, "provider", "x").error(), "Failed to lock db");
  EXPECT_EQ(delete_api_key(*db, 1).error(), "Failed to lock db");
  EXPECT_EQ(get_llm_config(*db).error(), "Failed to lock db");
  EXPECT_EQ(save_llm_config(*db, "a", "b", "c", "d").error(), "Failed to lock db");
}

TEST_F(ApiKeys, BadArgumentsAreRejectedBeforeTheStore) {
  // Missing and wrongly typed arguments share the beginning of the message, with the argument and
  // the command in it, and differ in the reason after the colon.
  struct Case {
    const char* command;
    json args;
    const char* error;
  } cases[] = {
      {"add_api_key",
       {{"provider", "p"}, {"label", "l"}, {"baseUrl", ""}, {"model", ""}},
       "invalid args `keyValue` for command `add_api_key`: command add_api_key missing required key keyValue"},
      {"add_api_key",
       {{"provider", "p"}, {"keyValue", "k"}, {"label", "l"}, {"baseUrl", ""}, {"model", ""}, {"capability", 3}},
       "invalid args `capability` for command `add_api_key`: invalid type: integer `3`, expected a string"},
      {"update_key_token_usage",
       {{"id", 1}, {"tokens", "5"}},
       "invalid args `tokens` for command `update_key_token_usage`: invalid type: string \"5\", expected i64"},
      {"delete_api_key", json::object(),
       "invalid args `id` for command `delete_api_key`: command delete_api_key missing required key id"},
      {"save_llm_config",
       {{"provider", "p"}, {"apiKey", "k"}, {"modelId", "m"}},
       "invalid args `providerUrl` for command `save_llm_config`: command save_llm_config missing required key "
       "providerUrl"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatcher.call(c.command, c.args).error(), c.error) << c.command;
  // No refused add_api_key call left a row behind.
  EXPECT_TRUE(get_api_keys(*db)->empty());
}

TEST_F(ApiKeys, DeleteRefusedByAnAgentLeavesEverything) {
  auto id = add("sk", "m", "u");
  // No pool row holds this key, so a reconciliation would have to change the config row. That it
  // stays the same proves the failed delete ended before that step.
  set_config_key("gone");
  exec("INSERT INTO agents (name, role_description, preferred_key_id) VALUES ('a', 'r', " + std::to_string(id) + ")");
  EXPECT_EQ(delete_api_key(*db, id).error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(get_api_keys(*db)->size(), 1u);
  EXPECT_EQ(config().api_key, "gone");  // no reconciliation after a failed delete
}

TEST_F(ApiKeys, LlmConfigSavesExactly) {
  auto c = dispatcher.call("get_llm_config");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->dump(),
            R"({"provider":"ollama","api_key":"","model_id":"llama3","provider_url":"http://localhost:11434/v1"})");
  // The blanks and the trailing slash must come back as sent. Saving does not tidy values, whereas
  // reconciliation does cut trailing slashes.
  ASSERT_TRUE(dispatcher.call("save_llm_config",
                              {{"provider", " p "}, {"apiKey", " k"}, {"modelId", "m "}, {"providerUrl", "u/"}}));
  EXPECT_EQ(dispatcher.call("get_llm_config")->dump(),
            R"({"provider":" p ","api_key":" k","model_id":"m ","provider_url":"u/"})");
  exec("DELETE FROM llm_config");
  EXPECT_EQ(get_llm_config(*db).error(), "Query returned no rows");
  ASSERT_TRUE(save_llm_config(*db, "a", "b", "c", "d"));  // the upsert recreates row 1
  EXPECT_EQ(config().api_key, "b");
}

// What row 1 holds after deleting one pool key, for each arrangement of the pool.
TEST_F(ApiKeys, ReconciliationTable) {
  // Each case fills an empty pool, picks the id to delete and gives the config row expected
  // afterwards. The row changes only if its key is not empty and no remaining pool row holds the
  // same key. It then takes over the first complete chat key by id, or is blanked if there is
  // none.
  struct Case {
    const char* name;
    // Gets the fixture as an argument, so the lambdas in the table need no capture.
    std::function<std::int64_t(ApiKeys&)> arrange;  // returns the id to delete
    std::string config_key;
    LlmConfigRecord expected;
  };
  // Agrees with what set_config_key writes for the key cfg.
  const LlmConfigRecord unchanged{"p0", "cfg", "m0", "u0"};
  const LlmConfigRecord blank{"", "", "", ""};
  std::vector<Case> cases = {
      {"key still held by another row",
       [](ApiKeys& t) {
         t.add("cfg", "m", "u");
         return t.add("other", "m", "u");
       },
       "cfg", unchanged},
      {"one of two rows with the key",
       [](ApiKeys& t) {
         // Keys are compared by value, so the remaining row with the same key is enough to keep
         // the config as it is.
         t.add("cfg", "m", "u");
         return t.add("cfg", "m", "u");
       },
       "cfg", unchanged},
      {"empty config key is never touched",
       [](ApiKeys& t) {
         // The remaining key a could serve as a replacement, but an empty config key does not ask
         // for one.
         t.add("a", "m", "u");
         return t.add("b", "m", "u");
       },
       "",
       {"p0", "", "m0", "u0"}},
      {"first complete chat key by id, slashes cut",
       [](ApiKeys& t) {
         auto gone = t.add("cfg", "m", "u");
         t.add("img", "dall", "https://i", "image");
         t.add("nomodel", "  ", "https://n");
         t.add("k1", "gpt", "https://api//", std::nullopt, "first");
         t.add("k2", "gpt", "https://b", std::nullopt, "second");
         return gone;
       },
       "cfg",
       {"first", "k1", "gpt", "https://api"}},
      {"NULL capability is chat",
       [](ApiKeys& t) {
         auto gone = t.add("cfg", "m", "u");
         auto id = t.add("k1", "gpt", "https://api", "image");
         // Written by SQL so that the column surely holds NULL, whatever the store puts there for
         // a missing capability.
         t.exec("UPDATE api_keys SET capability = NULL WHERE id = " + std::to_string(id));
         return gone;
       },
       "cfg",
       {"openai", "k1", "gpt", "https://api"}},
      {"local server without a key, any ASCII case",
       [](ApiKeys& t) {
         auto gone = t.add("cfg", "m", "u");
         t.add("", "", "http://localhost:1");  // blank model: not complete
         // An empty key is accepted because the URL points to the local machine, here in capitals.
         // The copied URL keeps its case and loses only the last slash.
         t.add("", "llama", "http://LOCALHOST:11434/v1/", std::nullopt, "ollama");
         return gone;
       },
       "cfg",
       {"ollama", "", "llama", "http://LOCALHOST:11434/v1"}},
      {"no complete chat key blanks the row",
       [](ApiKeys& t) {
         auto gone = t.add("cfg", "m", "u");
         // These three rows fail for one reason each: the capability, a blank URL, and a blank key
         // for a server that is not local.
         t.add("img", "dall", "https://i", "image");
         t.add("blank", "gpt", "  ");
         t.add("  ", "gpt", "https://remote");
         return gone;
       },
       "cfg", blank},
      {"deleting a missing id still reconciles", [](ApiKeys&) { return std::int64_t{42}; }, "cfg", blank},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one store, so the pool and the config row are reset before each of them.
    exec("DELETE FROM api_keys");
    set_config_key(c.config_key);
    auto id = c.arrange(*this);
    ASSERT_TRUE(dispatcher.call("delete_api_key", {{"id", id}}));
    auto got = config();
    EXPECT_EQ(got.provider, c.expected.provider);
    EXPECT_EQ(got.api_key, c.expected.api_key);
    EXPECT_EQ(got.model_id, c.expected.model_id);
    EXPECT_EQ(got.provider_url, c.expected.provider_url);
  }
}

TEST(IsCompleteChatKey, Table) {
  struct Case {
    const char* key;
    const char* model;
    const char* url;
    bool complete;
  } cases[] = {
      {"sk", "gpt", "https://api", true},
      {"sk", "   ", "https://api", false},
      {"sk", "gpt", "\u3000", false},  // Unicode white space counts
      {"", "gpt", "http://127.0.0.1:8080", true},
      {" \t", "gpt", "http://localhost:11434", true},
      {"", "gpt", "http://LOCALHOST:11434", false},  // case-sensitive, unlike the SQL rule
      {"", "gpt", "https://remote", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_complete_chat_key(c.key, c.model, c.url), c.complete) << c.url;
}

}  // namespace
