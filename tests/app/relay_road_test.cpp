// The phone binding road from outside: the built executable, its relay address stored
// through the settings command and its account service given by the environment, both
// loopback fakes. The window's token reaches the relay and never the logs.
#include <gtest/gtest.h>

#include <csignal>

#include "companion_road.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/relay/fake_relay.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

namespace rf = relay_fake;

TEST(RelayRoad, FromOutsideThroughTheBuiltExecutable) {
  rf::FakeRelay relay;
  rf::FakeAccounts accounts;
  TempDir home;
  Varnel v(home.path(), std::nullopt, {"VR_ACCOUNT_API_BASE=" + accounts.base()});
  ASSERT_TRUE(v.wait_listening()) << v.err();

  EXPECT_TRUE(bridge_ok(v.port, v.token, "save_relay_settings", {{"url", relay.url()}, {"enabled", true}}).is_null());
  auto signed_out = post_ipc(v.port, v.token, "begin_phone_bind", "{}");
  EXPECT_NE(signed_out.body.find("先在这台电脑上登录 VR 账户"), std::string::npos) << signed_out.body;
  bridge_ok(v.port, v.token, "save_vr_token", {{"token", "desk-token"}});

  auto bind = bridge_ok(v.port, v.token, "begin_phone_bind");
  ASSERT_TRUE(bind.is_object()) << bind;
  const std::string window_token = bind.value("token", "");
  EXPECT_EQ(window_token.size(), 32u);
  EXPECT_EQ(bind["url"], relay.url());
  ASSERT_TRUE(relay.wait_hellos(1, std::chrono::seconds(60))) << v.out();
  EXPECT_EQ(relay.tokens().back(), window_token);
  EXPECT_TRUE(relay.hello_faults().empty());

  auto status = bridge_ok(v.port, v.token, "get_pairing_status");
  EXPECT_EQ(status["relay_token"], window_token);
  EXPECT_EQ(status["bound"], false);

  EXPECT_TRUE(bridge_ok(v.port, v.token, "unbind_phone").is_null());
  EXPECT_TRUE(relay.wait_open(0, std::chrono::seconds(60)));
  v.signal(SIGTERM);
  EXPECT_EQ(v.exit_code(), 0) << v.err();
  EXPECT_EQ(v.out().find(window_token), std::string::npos);
  EXPECT_EQ(v.err().find(window_token), std::string::npos);
  EXPECT_NE(v.out().find("[VR-Relay] \u2705 Connected to cloud relay!"), std::string::npos) << v.out();
}

}  // namespace
