// The seeded example SOP run through the real process's commands over the loopback
// bridge: progress reaches the event socket, the deliverable and the records are what
// the front end reads back, and an edited, saved definition is untested again.
#include <gtest/gtest.h>

#include <fstream>

#include "app/run_app.hpp"
#include "bridge_fixture.hpp"
#include "flow/runs.hpp"
#include "flow/sop_home.hpp"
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

// The engine quotes the workspace it fills into a shell step, the form the composer tells
// the model to write: a flow whose steps redirect into its own workspace, quoted or not,
// after a cd, from a here-document or in a nested shell, runs to its end; one whose step
// reaches HOME through a nested shell, a here-document's apostrophe or a link it makes is
// blocked, as nobody can answer a flow step, and HOME's file stays as it was.
TEST_F(BridgeFlowRun, ShellStepsWriteIntoTheirOwnWorkspaceAndNoFurther) {
  EventSocket socket(port, token);
  const json home = ok("sop_home", json::object());
  const std::filesystem::path flows = std::string(home["flows_dir"]);
  const auto victim = h.home.path() / "victim";
  std::ofstream(victim) << "orig";
  struct Case {
    std::string id;
    std::vector<std::string> commands;
    bool runs;
    std::vector<std::pair<std::string, std::string>> files;  // in the workspace once it ran
  } cases[] = {
      {"redirects-in-workspace",
       {"echo P > {{inputs.workspace}}/out.txt", "echo Q >> out.txt",
        "mkdir -p sub && cd {{inputs.workspace}}/sub && echo R > ../cd.txt",
        "cat <<'EOF' > {{inputs.workspace}}/notes.txt\n> \"$LOG\" don't\nEOF",
        "sh -c 'echo S > nested.txt' && echo T # it's done"},
       true,
       {{"out.txt", "P\nQ\n"}, {"cd.txt", "R\n"}, {"notes.txt", "> \"$LOG\" don't\n"}, {"nested.txt", "S\n"}}},
      {"redirects-eval", {"eval 'echo P > ~/victim'"}, false, {}},
      {"redirects-sh", {"sh -c 'echo P > \"$HOME\"/victim'"}, false, {}},
      {"redirects-up", {"echo P > {{inputs.workspace}}/../../victim"}, false, {}},
      {"redirects-link", {"ln -sfn ~ lnk && echo P > {{inputs.workspace}}/lnk/victim"}, false, {}},
      {"redirects-heredoc", {"cat <<'EOF' > notes.txt\ndon't\nEOF\necho P > ~/victim"}, false, {}},
  };
  for (const auto& c : cases) {
    auto ws = flow::sop_workspace_dir(c.id);
    ASSERT_TRUE(ws) << ws.error();
    std::filesystem::create_directories(*ws);
    json steps = json::array();
    for (const auto& command : c.commands) {
      const std::string id = "s" + std::to_string(steps.size());
      steps.push_back({{"id", id}, {"tool", "run_shell"}, {"args", {{"command", command}}}, {"output", {{"key", id}}}});
    }
    const auto path = flows / (c.id + ".vrflow.json");
    std::ofstream(path) << json{{"id", c.id}, {"name", c.id}, {"version", 1}, {"steps", steps}}.dump();
    auto [run, progress] = run_to_end(socket, path.string(), json::object());
    const json view = ok("flow_status", {{"runId", run}});
    ASSERT_TRUE(view["steps"].is_array()) << view.dump();
    if (c.runs) {
      EXPECT_EQ(view["status"], "completed") << c.id << ": " << view.dump();
      EXPECT_EQ(view["steps"].size(), c.commands.size()) << c.id;
      for (const auto& step : view["steps"]) EXPECT_EQ(step["status"], "ok") << c.id << ": " << step.dump();
      for (const auto& [name, text] : c.files) EXPECT_EQ(file_text(*ws / name), text) << c.id << ": " << name;
    } else if (view["steps"].empty()) {
      ADD_FAILURE() << c.id << " ran no step";
    } else {
      const json& step = view["steps"][0];
      EXPECT_EQ(step["status"], "failed") << c.id;
      EXPECT_TRUE(step.value("error", "")
                      .starts_with(
                          "BLOCKED: tool 'run_shell' needs the user's confirmation, which a flow step cannot ask for."))
          << c.id << ": " << step.dump();
    }
    EXPECT_EQ(file_text(victim), "orig") << c.id;
  }
}
