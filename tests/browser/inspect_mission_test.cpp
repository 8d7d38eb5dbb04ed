// A headless mission against the strict fake server whose model inspects a page: the
// call runs the browser folder's entry on the real Chromium and the model reads the
// formatted report; the mission's budget of five inspections holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/paths.hpp"
#include "platform/program_path.hpp"
#include "support/mission_harness.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kFixturePage = R"(<!doctype html><html><head><title>Fixture page</title></head>
<body><h1>Inventory</h1><p>The inventory page lists every item on hand with its count and its shelf, so a
reader can find what is left and where it is kept before the next delivery arrives.</p>
<script>console.error('counted twice');</script></body></html>)";

class InspectMission : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::locate_program("chromium")) GTEST_SKIP() << "chromium is not installed";
    ws = h.strict_workspace();
    std::ofstream(ws / "page.html") << kFixturePage;
    h.exec("INSERT INTO conversations (id, title) VALUES ('c1', 't')");
    h.exec(
        "INSERT INTO tasks (id, conversation_id, goal, status, mode, workspace_dir) VALUES ('t1', 'c1', "
        "'Check the page', 'pending', 'standard', '" +
        ws.string() + "')");
  }
  void TearDown() override { (void)h.call("cancel_mission", {{"taskId", "t1"}}); }
  // The tool messages of request `n` (from 0), by call id.
  std::map<std::string, std::string> answers(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return h.server.requests_to(kChat).size() > n; }, std::chrono::seconds(90)));
    std::map<std::string, std::string> out;
    auto reqs = h.server.requests_to(kChat);
    if (reqs.size() <= n) return out;
    const json body = reqs[n].json_body();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
    return out;
  }

  MissionHarness h;
  fs::path ws;
};

TEST_F(InspectMission, TheModelReadsTheReportAndTheBudgetHolds) {
  const std::string page = "file://" + (ws / "page.html").string();
  const fs::path secret = platform::data_dir() / "bridge.json";
  fs::create_directories(secret.parent_path());
  if (!fs::exists(secret)) std::ofstream(secret) << R"({"port":1,"token":"t"})";
  const json private_url = {{"url", "file://" + secret.string()}};
  h.server.script(kChat, calls_turn({{"inspect_webpage", {{"url", page}}}}));
  // One refused, three read again: the fifth of the mission is the budget's last.
  h.server.script(kChat, calls_turn({{"inspect_webpage", private_url},
                                     {"inspect_webpage", {{"url", page}}},
                                     {"inspect_webpage", {{"url", page}}},
                                     {"inspect_webpage", {{"url", page}}},
                                     {"inspect_webpage", {{"url", page}}}}));
  h.server.script(kChat, calls_turn({{"task_complete", {{"summary", "Checked the page."}}}}));
  auto r = h.call("start_mission", {{"taskId", "t1"}, {"workspaceDir", ws.string()}, {"interactionMode", "agent"}});
  ASSERT_TRUE(r) << r.error();

  auto first = answers(1);
  const std::string report = first["call0"];
  EXPECT_TRUE(report.starts_with("[PAGE INSPECTION] Fixture page — " + page)) << report;
  EXPECT_NE(report.find("Console warnings/errors (1):\n  [error] counted twice"), std::string::npos) << report;
  EXPECT_NE(report.find("Rendered text (truncated):\nInventory"), std::string::npos) << report;
  EXPECT_NE(report.find("[VISUAL QA] health "), std::string::npos) << report;

  auto second = answers(2);
  const std::string denied =
      "🛡️ Access denied: '" + secret.string() + "' is one of the app's own private files; tools do not open it.";
  // The round's hint follows an error, as it follows the file tools' refusals.
  EXPECT_TRUE(second["call0"].starts_with(denied)) << second["call0"];
  for (const char* id : {"call1", "call2", "call3"})
    EXPECT_TRUE(second[id].starts_with("[PAGE INSPECTION] Fixture page — " + page)) << id << ": " << second[id];
  EXPECT_EQ(second["call4"],
            "BLOCKED: inspect_webpage budget (5) is used for this mission. Do not keep reloading the page. Finish from "
            "files on disk with read_file. Inspection is optional and is not required to call task_complete.");

  for (const auto& req : h.server.requests_to(kChat)) {
    const std::string body = req.body;
    for (const char* gone : {"AppHandle not available", "inspect_webpage is not available in this build",
                             "embedded browser not available"})
      EXPECT_EQ(body.find(gone), std::string::npos) << gone;
  }
}

}  // namespace
