// The seeded example SOP run through the real process's commands over the loopback
// bridge: progress reaches the event socket, the deliverable and the records are what
// the front end reads back, and an edited, saved definition is untested again.
#include <gtest/gtest.h>

#include <fstream>

#include "app/run_app.hpp"
#include "bridge_fixture.hpp"
#include "flow/runs.hpp"
#include "platform/events.hpp"

using namespace varnel;
using namespace varnel::testing;
using namespace std::chrono_literals;

namespace {

class BridgeFlowRun : public BridgeTest {
 protected:
  // Starts a run and waits for its end over the event socket; the run id and the
  // "status message" of each of its flow-progress events.
  std::pair<std::string, std::vector<std::string>> run_to_end(EventSocket& socket, const std::string& path,
                                                              const json& inputs) {
    const json started = ok("flow_run", {{"flowPath", path}, {"inputs", inputs}});
    const std::string run = started.value("id", "");
    EXPECT_TRUE(run.starts_with("flw_")) << started.dump();
    EXPECT_TRUE(h.events->wait_for(
        "flow-progress", [&](const ojson& p) { return p["run_id"] == run && p["status"] != "running"; }, 60s));
    h.bus().emit("test-end", ojson::object());
    std::vector<std::string> progress;
    while (auto m = socket.next()) {
      auto doc = json::parse(*m);
      if (doc["event"] == "test-end") return {run, progress};
      if (doc["event"] == "flow-progress" && doc["payload"]["run_id"] == run)
        progress.push_back(std::string(doc["payload"]["status"]) + " " + std::string(doc["payload"]["message"]));
    }
    ADD_FAILURE() << "the socket closed before the end marker";
    return {run, progress};
  }
};

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST_F(BridgeFlowRun, SeededExampleRunsRecordsAndTurnsDraftWhenEdited) {
  EventSocket socket(port, token);
  const json home = ok("sop_home", json::object());
  const std::string flow_path = std::string(home["flows_dir"]) + "/workspace-snapshot.vrflow.json";
  const std::string ws = std::string(home["workspaces_dir"]) + "/workspace_snapshot";
  std::filesystem::create_directories(ws);
  std::ofstream(ws + "/notes.txt") << "kept";
  // A stored secret that the user also typed into the title: the step rows keep it
  // masked, while the tool still writes it in clear.
  const std::string secret = "sk-bridge-4242";
  ok("flow_env_set", {{"flowId", "workspace-snapshot"}, {"key", "API_KEY"}, {"value", secret}});

  auto [run, progress] = run_to_end(socket, flow_path, {{"title", "Weekly " + secret}});
  EXPECT_EQ(progress, (std::vector<std::string>{"running List SOP workspace", "running Write HTML report",
                                                "completed completed"}));

  const json view = ok("flow_status", {{"runId", run}});
  EXPECT_EQ(view["status"], "completed");
  EXPECT_EQ(view["current_step"], 2);
  EXPECT_EQ(view["runnable"], true);
  ASSERT_EQ(view["steps"].size(), 2u);
  const json& list = view["steps"][0];
  const json& write = view["steps"][1];
  EXPECT_EQ(list["status"], "ok");
  EXPECT_EQ(write["status"], "ok");
  // Masking: each stored secret value of four bytes or more becomes four bullets.
  const std::string listing = list["output"];
  auto page = [&](const std::string& v) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Weekly " + v +
           "</title></head><body><h1>Weekly " + v + "</h1><pre>" + listing + "</pre></body></html>";
  };
  EXPECT_EQ(list["args_json"], json({{"max_depth", 2}, {"path", ws}}).dump());
  EXPECT_EQ(write["args_json"],
            json({{"content", page("\u2022\u2022\u2022\u2022")}, {"path", ws + "/sop-snapshot.html"}}).dump());
  EXPECT_NE(listing.find("notes.txt"), std::string::npos) << listing;
  EXPECT_EQ(file_text(ws + "/sop-snapshot.html"), page(secret));

  const json log = ok("flow_event_list", {{"flowId", "workspace-snapshot"}, {"runId", run}});
  ASSERT_EQ(log.size(), 3u) << log.dump();
  EXPECT_EQ(log[0]["message"], "run started \u00b7 2 steps \u00b7 workspace " + ws);
  for (auto [i, tool] : {std::pair{1, "list_directory"}, {2, "write_file"}}) {
    const std::string m = log[i]["message"];
    EXPECT_TRUE(m.starts_with(std::string("ok ") + tool + " (") && m.ends_with("ms)")) << m;
    EXPECT_EQ(log[i]["level"], "info");
    EXPECT_EQ(log[i].value("detail", "").find(secret), std::string::npos);
  }

  EXPECT_EQ(ok("flow_quality", {{"flowPath", flow_path}})["status"], "runnable");
  EXPECT_TRUE(flow::flow_passed_test_run(h.db(), flow_path));

  // The editor changes a step and saves. The example's id is no identifier, so the save
  // completes it to "workspace_snapshot" under that file name: a flow of its own with no
  // run yet, while the example keeps its tested grade.
  json doc = ok("flow_load", {{"path", flow_path}});
  doc["steps"][0]["args"]["max_depth"] = 3;
  const std::string saved = ok("flow_save", {{"flow", doc}});
  EXPECT_EQ(saved, std::string(home["flows_dir"]) + "/workspace_snapshot.vrflow.json");
  EXPECT_EQ(ok("flow_quality", {{"flowPath", saved}})["status"], "untested");
  EXPECT_EQ(ok("flow_quality", {{"flowPath", flow_path}})["status"], "runnable");
  auto [second, second_progress] = run_to_end(socket, saved, json::object());
  ASSERT_FALSE(second_progress.empty());
  EXPECT_EQ(second_progress.back(), "completed completed");
  EXPECT_TRUE(flow::flow_passed_test_run(h.db(), saved));

  // Once tested, an edited and saved step makes it a draft until its next completed run.
  doc = ok("flow_load", {{"path", saved}});
  doc["steps"][1]["label"] = "Write the report";
  EXPECT_EQ(ok("flow_save", {{"flow", doc}}), saved);
  EXPECT_EQ(
      ok("flow_quality", {{"flowPath", saved}}),
      json({{"last_run_id", second}, {"last_run_status", "completed"}, {"runnable", false}, {"status", "draft"}}));
  EXPECT_FALSE(flow::flow_passed_test_run(h.db(), saved));
}
