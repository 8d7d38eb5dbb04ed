// The companion road run as a new user would: through the process's own shell behind
// a real bridge, and from outside through the built executable pointed at the fake by
// its environment. Neither the logs nor the events ever show the device key.
#include <gtest/gtest.h>

#include "companion/socket.hpp"
#include "companion_road.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/endpoints.hpp"
#include "support/files.hpp"
#include "support/mission_harness.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

void expect_no_key(const std::string& log, const char* which) {
  for (const char* secret : {kRoadKey, kRoadKeyEncoded}) EXPECT_EQ(log.find(secret), std::string::npos) << which;
}

TEST(CompanionRoad, OverTheShellsBridge) {
  companion_fake::FakeCompanion fake;
  MissionHarness h;
  point_at_fake(h.state(), fake);
  auto bridge = h.listen_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  TempDir work;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    EventCollector events(bridge->port, bridge->token);
    run_companion_road(bridge->port, bridge->token, fake, events, work.path());
    h.state().find<companion::TmListener>()->stop();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[VR-WS] \u2705 WS connected!"), std::string::npos) << out;
  EXPECT_NE(out.find("[VR-WS] Connecting to: " + fake.ws_url() + "?api_key=********&type=device"), std::string::npos)
      << out;
  expect_no_key(out, "stdout");
  expect_no_key(err, "stderr");
}

TEST(CompanionRoad, FromOutsideThroughTheBuiltExecutable) {
  companion_fake::FakeCompanion fake;
  TempDir home;
  Varnel v(home.path(), std::nullopt, {"VR_TM_API_BASE=" + fake.api_base(), "VR_TM_WS_URL=" + fake.ws_url()});
  ASSERT_TRUE(v.wait_listening()) << v.err();
  {
    EventCollector events(v.port, v.token);
    run_companion_road(v.port, v.token, fake, events, home.path());
  }
  v.signal(SIGTERM);
  EXPECT_EQ(v.exit_code(), 0) << v.err();
  EXPECT_NE(v.out().find("[VR-WS] \u2705 WS connected!"), std::string::npos) << v.out();
  expect_no_key(v.out(), "stdout");
  expect_no_key(v.err(), "stderr");
}

}  // namespace
