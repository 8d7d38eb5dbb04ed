// The shell's bridge on a fresh HOME, listening as the front end reaches it, with the
// reading of a command's "ok" value; for the tests that drive commands over HTTP.
#pragma once
#include <gtest/gtest.h>

#include "bridge_client.hpp"
#include "support/mission_harness.hpp"

namespace varnel::testing {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bridge = h.listen_bridge();
    ASSERT_TRUE(bridge) << bridge.error();
    port = bridge->port;
    token = bridge->token;
  }
  // The command's "ok" value; a failed command fails the test.
  json ok(const std::string& command, const json& args = json::object()) {
    auto r = post_ipc(port, token, command, args.dump());
    EXPECT_EQ(r.status, 200) << command;
    auto body = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("ok")) << command << ": " << r.body;
    return body.is_object() ? body.value("ok", json()) : json();
  }
  MissionHarness h;
  std::uint16_t port = 0;
  std::string token;
};

}  // namespace varnel::testing
