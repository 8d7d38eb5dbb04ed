// The chat tests' fixture: the real process behind its loopback bridge, the strict fake
// model with a chat key, and helpers to seed a conversation and follow its turn.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_app.hpp"
#include "app/bridge_client.hpp"
#include "ipc/call.hpp"
#include "platform/shell/bridge.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

namespace varnel::testing {

using namespace std::chrono_literals;

class ChatBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    h.server.set_strict(true);
    key = h.seed_chat_model();
    auto bridge = h.listen_bridge();
    ASSERT_TRUE(bridge) << bridge.error();
    port = bridge->port;
    token = bridge->token;
  }
  void conversation(const std::string& id) {
    h.exec("INSERT INTO conversations (id, title) VALUES ('" + id + "', 't')");
  }
  HttpReply chat(const json& args) { return post_ipc(port, token, "handle_chat", args.dump()); }
  // The turn's end: its closing chat-stream event.
  bool ended(const std::string& id) {
    return h.events->wait_for(
        "chat-stream",
        [&](const ojson& p) { return p["conversation_id"] == id && p.contains("done") && p["done"] == true; }, 60s);
  }
  std::vector<ojson> stream(const std::string& id) {
    std::vector<ojson> out;
    for (const auto& p : h.events->named("chat-stream"))
      if (p["conversation_id"] == id) out.push_back(p);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> rows(const std::string& id) {
    std::vector<std::pair<std::string, std::string>> out;
    auto r = h.call("get_messages", {{"conversationId", id}});
    EXPECT_TRUE(r) << r.error();
    if (r)
      for (const auto& m : *r) out.emplace_back(m["role"], m["content"]);
    return out;
  }
  MissionHarness h;
  SeededModel key;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace varnel::testing
