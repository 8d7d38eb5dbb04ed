// Co-build and page composition from outside: the built executable, pointed by its
// environment at a fake companion service and holding a chat key and a vision key at a
// fake model, prepares a website workspace, scans its deliverables and composes a page
// over the loopback bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "companion_road.hpp"
#include "publish/zip_bytes.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "varnel_process.hpp"

using namespace varnel;
using namespace varnel::testing;

namespace {

namespace fs = std::filesystem;

TEST(PublishRoad, FromOutsideThroughTheBuiltExecutable) {
  cf::FakeCompanion fake;
  FakeLlmServer model;
  TempDir home, parent;
  Varnel v(home.path(), std::nullopt, {"VR_TM_API_BASE=" + fake.api_base()});
  ASSERT_TRUE(v.wait_listening()) << v.err();

  fake.expect_device(kRoadKey, kRoadDevice);
  fake.route("POST", "/auth/bind-device", cf::json_reply({{"api_key", kRoadKey}, {"device_id", kRoadDevice}}),
             cf::HeaderRule::Enrolment);
  bridge_json(v.port, v.token, "tm_bind_device", {{"pairCode", "ab12"}});
  for (const char* capability : {"chat", "vision"})
    bridge_ok(v.port, v.token, "add_api_key",
              {{"provider", "openai"},
               {"keyValue", "sk-test"},
               {"label", capability},
               {"baseUrl", model.key_base()},
               {"model", "m"},
               {"capability", capability}});

  // Prepare: the brief, the pack and the scaffold come from the fake service.
  fake.route("GET", "/sync/market/briefs/b1", cf::json_reply({{"brief", {{"product_id", "p1"}}}}));
  fake.route("GET", "/sync/market/briefs/b1/merchant-pack",
             cf::bytes_reply(zip_bytes({{"guide/brand.txt", "Brand"}}), "application/zip"));
  fake.route("GET", "/sync/scaffold/website",
             cf::bytes_reply(zip_bytes({{"index.html", "<html><body><button>Buy now</button></body></html>"}}),
                             "application/zip"));
  auto prepared = bridge_ok(v.port, v.token, "tm_cobuild_prepare_workspace",
                            {{"briefId", "b1"},
                             {"projectId", "pr1"},
                             {"brandName", "Acme"},
                             {"briefTitle", "Site"},
                             {"goal", "Sell"},
                             {"deliverableKey", "digital:website"},
                             {"parentDir", parent.path().string()}});
  const fs::path ws = parent.path() / "acme-site";
  ASSERT_TRUE(prepared.is_object()) << prepared.dump() << v.err();
  EXPECT_EQ(prepared["workspace_path"], ws.string());
  EXPECT_EQ(slurp(ws / "materials" / "merchant-pack" / "guide" / "brand.txt"), "Brand");
  const std::string page = slurp(ws / "template" / "index.html");
  EXPECT_NE(page.find("data-product-id=\"p1\""), std::string::npos) << page;
  EXPECT_NE(page.find(fake.api_base() + "/sdk/tm-commerce.js"), std::string::npos) << page;

  // Scan: the page is bundled and offered first.
  fs::create_directories(ws / "deliver");
  fs::copy_file(ws / "template" / "index.html", ws / "deliver" / "index.html");
  auto scanned =
      bridge_json(v.port, v.token, "tm_cobuild_scan_deliverables",
                  {{"workspacePath", ws.string()}, {"briefTitle", "Site"}, {"deliverableKey", "digital:website"}});
  ASSERT_TRUE(scanned.is_array() && !scanned.empty()) << scanned.dump();
  EXPECT_EQ(scanned[0]["file_name"], "website-submission.zip");
  EXPECT_TRUE(fs::exists(ws / "website-submission.zip"));

  // Compose: with images the vision key gets the image parts.
  model.always(kChat, json_reply(chat_reply("```html\n<!DOCTYPE html><h1>Ad</h1>\n```")));
  auto composed =
      bridge_ok(v.port, v.token, "tm_mossel_compose_html",
                {{"caption", "Sale"}, {"mediaUrls", {"https://cdn.example/a.png", "https://cdn.example/b.mp4"}}});
  EXPECT_EQ(composed, "<!DOCTYPE html><h1>Ad</h1>");
  auto sent = model.requests_to(kChat);
  ASSERT_EQ(sent.size(), 1u);
  const json parts = sent[0].json_body()["messages"][1]["content"];
  ASSERT_TRUE(parts.is_array()) << sent[0].body;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["image_url"]["url"], "https://cdn.example/a.png");

  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
  v.signal(SIGTERM);
  EXPECT_EQ(v.exit_code(), 0) << v.err();
}

}  // namespace
