// The settings screen's commands through the dispatcher: keys and model settings,
// readiness, the key test and the local server detection against the fake server.
#include <gtest/gtest.h>

#include "llm/key_pool.hpp"
#include "llm/model_settings.hpp"
#include "llm_fixture.hpp"

namespace varnel::testing {
namespace {

class Commands : public LlmTest {};

TEST_F(Commands, KeysAndReadiness) {
  EXPECT_EQ(dispatcher.call("is_chat_model_ready").value(), false);
  // The key value is empty, yet the chat model counts as ready: an address and a model are enough
  // here.
  auto id = dispatcher.call(
      "add_api_key",
      {{"provider", "p"}, {"keyValue", ""}, {"label", "local"}, {"baseUrl", "http://localhost:9/v1/"}, {"model", "m"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(dispatcher.call("is_chat_model_ready").value(), true);
  auto keys = dispatcher.call("get_api_keys").value();
  // No capability was passed in, so chat is the default.
  EXPECT_EQ(keys[0]["capability"], "chat");
  EXPECT_EQ(dispatcher.call("update_api_key_field", {{"id", *id}, {"field", "Label"}, {"value", "x"}}).error(),
            "Field 'Label' cannot be edited");
  // A blank model is accepted as an edit but takes readiness away again.
  ASSERT_TRUE(dispatcher.call("update_api_key_field", {{"id", *id}, {"field", "model"}, {"value", " "}}));
  EXPECT_EQ(dispatcher.call("is_chat_model_ready").value(), false);
  sign_in();
  // Signing in is enough by itself, as the one stored key still has no model.
  EXPECT_EQ(dispatcher.call("is_chat_model_ready").value(), true);
  // Comes last because the database stays unusable for the rest of the test. Readiness then
  // reports an error and does not fall back to false.
  db->poison_for_test();
  EXPECT_EQ(dispatcher.call("is_chat_model_ready").error(), "DB Lock failed");
}

// Each probe is answered by a scripted reply on the fake server, so the path given to script also
// checks which address the command builds for that capability.
TEST_F(Commands, KeyTestProbes) {
  auto chat = add_key("c", server.base_url() + "/v1/", "m", "sk-1");
  server.script("/v1/chat/completions", json_reply({{"model", "served-model"}}));
  auto ok = dispatcher.call("test_api_key", {{"keyId", chat}});
  // The model shown comes from the reply, not from the key's own "m". The base address already
  // ended in /v1/, and the endpoint must not contain it twice.
  EXPECT_EQ(ok.value(), "✅ Connection successful!\nProvider: p\nModel: served-model\nEndpoint: " + server.base_url() +
                            "/v1/chat/completions\nCapability: chat");
  // The probe is one short message with a limit of 5 tokens.
  auto probe = server.requests().at(0).json_body();
  EXPECT_EQ(
      probe,
      json({{"model", "m"}, {"messages", json::array({{{"role", "user"}, {"content", "Hi"}}})}, {"max_tokens", 5}}));

  server.script("/v1/chat/completions", error_status(401, "nope"));
  EXPECT_EQ(dispatcher.call("test_api_key", {{"keyId", chat}}).error(), "❌ API returned 401 Unauthorized\nnope");

  // For an image key a 422 is a failure, in contrast to the video key below.
  auto image = add_key("i", server.base_url(), "img", "sk", "image");
  server.script("/v1/images/generations", error_status(422, "bad"));
  EXPECT_EQ(dispatcher.call("test_api_key", {{"keyId", image}}).error(),
            "❌ Endpoint returned 422 Unprocessable Entity\nbad");
  // Here a 422 counts as success. The capability is matched without regard to case and printed in
  // lower case, and the base path /videos/ is kept in front of /v1/video/generations.
  auto video = add_key("v", server.base_url() + "/videos/", "vid", "sk", "Video");
  server.script("/videos/v1/video/generations", error_status(422, "bad"));
  EXPECT_TRUE(
      dispatcher.call("test_api_key", {{"keyId", video}}).value().get<std::string>().ends_with("Capability: video"));
  // A 403 gets its own wording about the key, where the 422 above quoted the reply's body.
  server.script("/v1/images/generations", error_status(403, ""));
  EXPECT_EQ(dispatcher.call("test_api_key", {{"keyId", image}}).error(),
            "❌ Authentication failed (403 Forbidden)\nCheck your API key.");

  // A model of two blanks counts as missing.
  auto incomplete = add_key("x", server.base_url(), "  ", "sk");
  EXPECT_TRUE(dispatcher.call("test_api_key", {{"keyId", incomplete}})
                  .error()
                  .starts_with("This key is missing a base URL or model."));
  EXPECT_EQ(dispatcher.call("test_api_key", {{"keyId", 999}}).error(), "Key not found: Query returned no rows");

  // The reply's headers are held back, so the command has to give up by itself and report a
  // connection failure. The held reply is released afterwards.
  server.script("/v1/chat/completions", stall_headers());
  EXPECT_TRUE(dispatcher.call("test_api_key", {{"keyId", chat}}).error().starts_with("Connection failed: "));
  server.release_stalls();
}

// Trailing slashes are dropped, and a base that ends in /v1 does not get a second one.
TEST_F(Commands, JoinTestUrl) {
  const std::string o = "https://api.example";
  EXPECT_EQ(llm::join_test_url("https://h/v1/", "/v1/chat/completions", o), "https://h/v1/chat/completions");
  EXPECT_EQ(llm::join_test_url("https://h", "/v1/chat/completions", o), "https://h/v1/chat/completions");
  // The overlap check is case sensitive, so /V1 stays and /v1 is added after it.
  EXPECT_EQ(llm::join_test_url("https://h/V1", "/v1/x", o), "https://h/V1/v1/x");
  EXPECT_EQ(llm::join_test_url("", "/v1/x", o), "https://api.example/v1/x");
  // The fallback origin is for an empty base only. Three slashes are not empty, but trimming
  // leaves nothing, so the bare path comes back.
  EXPECT_EQ(llm::join_test_url("///", "/v1/x", o), "/v1/x");
}

TEST_F(Commands, DetectsTheLocalServerOnce) {
  // Nothing answers: false, nothing written.
  settings->local_server = "http://127.0.0.1:1";
  EXPECT_EQ(dispatcher.call("detect_and_add_ollama").value(), false);
  settings->local_server = server.base_url();
  // The first name in the list becomes the model of the new key.
  server.script_tags({"qwen2:7b", "llama3"});
  EXPECT_EQ(dispatcher.call("detect_and_add_ollama").value(), true);
  // The second call still reports true but adds no row, as the size check below shows.
  EXPECT_EQ(dispatcher.call("detect_and_add_ollama").value(), true);
  auto keys = dispatcher.call("get_api_keys").value();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["model"], "qwen2:7b");
  EXPECT_EQ(keys[0]["key_value"], "keyless-node");
  EXPECT_EQ(keys[0]["base_url"], server.base_url() + "/v1");
  // Detection also points the active model settings at the same model and address, not just the
  // key list.
  auto cfg = dispatcher.call("get_llm_config").value();
  EXPECT_EQ(cfg["model_id"], "qwen2:7b");
  EXPECT_EQ(cfg["provider_url"], server.base_url() + "/v1");

  // A server with no models still counts as found, and the key then gets the model name llama3.
  server.always("/api/tags", json_reply({{"models", json::array()}}));
  // The old key has to go first, because detection adds nothing while one for this server exists.
  exec("DELETE FROM api_keys");
  EXPECT_EQ(dispatcher.call("detect_and_add_ollama").value(), true);
  EXPECT_EQ(dispatcher.call("get_api_keys").value()[0]["model"], "llama3");
  // A server that answers with an error counts as not found, even though its key is still stored.
  server.always("/api/tags", error_status(500, ""));
  EXPECT_EQ(dispatcher.call("detect_and_add_ollama").value(), false);
}

}  // namespace
}  // namespace varnel::testing
