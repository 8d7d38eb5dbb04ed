// The market, rooms, Mossel and checkout as a new user meets them over a bridge: first
// the answers that need no request, then a bound device and a checkout session, every
// command's one request to a fake service, a take into the purchased folder and a flow
// from a post. Run over the process's own shell and over the built executable pointed
// at the fake by its environment.
#include <gtest/gtest.h>

#include <fstream>

#include "companion/socket.hpp"
#include "companion_road.hpp"
#include "platform/endpoints.hpp"
#include "support/companion/market_cases.hpp"
#include "support/files.hpp"
#include "support/mission_harness.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

namespace fs = std::filesystem;

std::string bridge_error(std::uint16_t port, const std::string& token, const std::string& command, const json& args) {
  auto r = post_ipc(port, token, command, args.dump());
  auto body = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(body.is_object() && body.contains("error")) << command << ": " << r.body;
  return body.is_object() ? body.value("error", "") : "";
}

const char* const kRoadFlow =
    R"({"id":"Road","name":"Road","version":1,"steps":[{"id":"s","label":"l","tool":"list_directory","args":{"path":"."},"output":{"key":"o"}}]})";

void run_market_road(std::uint16_t port, const std::string& token, cf::FakeCompanion& fake, const fs::path& home) {
  for (const auto& c : cf::unconfigured_cases())
    EXPECT_EQ(bridge_error(port, token, c.command, c.args), c.text) << c.command << " " << c.args.dump();
  EXPECT_TRUE(fake.requests().empty());

  fake.expect_device(kRoadKey, kRoadDevice);
  fake.expect_session("sess-1");
  fake.route("POST", "/auth/bind-device", cf::json_reply({{"api_key", kRoadKey}, {"device_id", kRoadDevice}}),
             cf::HeaderRule::Enrolment);
  bridge_json(port, token, "tm_bind_device", {{"pairCode", "ab12"}});
  fake.route("POST", "/sync/tm-session", cf::json_reply({{"token", "sess-1"}}));
  bridge_ok(port, token, "tm_tm_session");

  for (const auto& c : cf::market_cases()) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    fake.route(c.method, c.path, cf::json_reply(cf::market_reply()), c.rule);
    auto ok = bridge_ok(port, token, c.command, c.args);
    EXPECT_EQ(ok.is_string() ? ok.get<std::string>() : ok.dump(), cf::kMarketReplyText);
    const auto last = fake.requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.raw_path, "/api/v1" + c.path);
    EXPECT_EQ(last.query, c.query);
    if (!c.body.is_null()) {
      EXPECT_EQ(last.json_body(), c.body);
    }
  }

  // A take lands under the safe id; a flow from a post goes to the SOP home.
  fake.route("GET", "/sync/mossel/posts/..%2Fp/download?index=0", cf::bytes_reply("one"));
  fake.route("GET", "/sync/mossel/posts/..%2Fp/download?index=1", cf::bytes_reply(kRoadFlow));
  EXPECT_EQ(
      bridge_ok(port, token, "ingest_mossel_take", {{"postId", "../p"}, {"filenames", {"../../a.txt"}}, {"count", 2}}),
      json(2));
  EXPECT_TRUE(fs::exists(home / "Varnel" / "Purchased" / "___p" / "a.txt"));
  EXPECT_TRUE(fs::exists(home / "Varnel" / "Purchased" / "___p" / "mossel-___p-1"));
  auto flow = bridge_ok(port, token, "flow_import_from_mossel", {{"postId", "../p"}, {"count", 2}});
  EXPECT_TRUE(flow.is_string() && flow.get<std::string>().ends_with("/road.vrflow.json")) << flow.dump();
  auto listed = bridge_ok(port, token, "list_assets", {{"origin", "mossel"}});
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  EXPECT_EQ(listed.size(), 3u) << listed.dump();
  if (!listed.empty()) {
    EXPECT_EQ(listed[0].value("mossel_post_id", ""), "../p");
  }

  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
}

TEST(MarketRoad, OverTheShellsBridge) {
  cf::FakeCompanion fake;
  MissionHarness h;
  point_at_fake(h.state(), fake);
  auto bridge = h.listen_bridge();
  ASSERT_TRUE(bridge) << bridge.error();
  run_market_road(bridge->port, bridge->token, fake, h.home.path());
}

TEST(MarketRoad, FromOutsideThroughTheBuiltExecutable) {
  cf::FakeCompanion fake;
  TempDir home;
  Varnel v(home.path(), std::nullopt,
           {"VR_TM_API_BASE=" + fake.api_base(), "VR_CHECKOUT_BASE=" + fake.origin() + "/checkout"});
  ASSERT_TRUE(v.wait_listening()) << v.err();
  run_market_road(v.port, v.token, fake, home.path());
  v.signal(SIGTERM);
  EXPECT_EQ(v.exit_code(), 0) << v.err();
  for (const char* secret : {kRoadKey, kRoadKeyEncoded}) {
    EXPECT_EQ(v.out().find(secret), std::string::npos);
    EXPECT_EQ(v.err().find(secret), std::string::npos);
  }
}

}  // namespace
