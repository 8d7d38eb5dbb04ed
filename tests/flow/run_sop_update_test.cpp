/*
 * Checks how a stored flow file is patched in place: the path, version, id and tool checks that
 * refuse a proposal, and the version bump, history copy and log line that follow an accepted one.
 * The fixture puts a small flow on disk at a chosen version, patched() builds the proposal, and
 * nearly all refusals are compared by their exact text. The first test must run in its written
 * order, because the accepted patch moves the file from version 3 to 4 and the later checks rely
 * on that.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "flow/sop_home.hpp"
#include "flow/sop_update.hpp"
#include "flow_fixture.hpp"

using namespace varnel;

namespace {

// The one known tool name, so a proposal using any other tool has to be refused.
const flow::KnownTools kListOnly = [] { return std::set<std::string>{"list_directory"}; };

// The proposal names no version, so the 4 read back later is worked out from the stored 3.
json patched(std::string id, std::string tool = "list_directory") {
  return json{{"id", id},
              {"name", "Snap"},
              {"steps", json::array({json{{"id", "s"}, {"tool", tool}, {"args", json{{"path", "."}}}}})}};
}

class SopUpdate : public varnel::testing::FlowTest {
 public:
  // The version is streamed in as a bare JSON number, and the temporary stream closes at the end
  // of its statement, so the file is complete when the path is returned.
  std::string write(const std::string& name, unsigned version) {
    std::filesystem::create_directories(flows_dir());
    auto p = (flows_dir() / name).string();
    std::ofstream(p, std::ios::binary)
        << R"({"id":"my_flow","name":"Snap","version":)" << version
        << R"(,"steps":[{"id":"s","tool":"list_directory","args":{"path":"."},"output":{"key":"s_out"}}]})";
    return p;
  }
};

}  // namespace

TEST_F(SopUpdate, VersionsIdsAndHistory) {
  auto path = write("my.vrflow.json", 3);
  auto stale = flow::update_sop_flow_tool(json{{"path", path}, {"expected_version", 2}, {"flow", patched("my_flow")}},
                                          kListOnly);
  EXPECT_EQ(stale.error(),
            "SOP changed since this repair started (expected version 2, current 3). Reload it before patching.");
  // Without expected_version the version is not compared, and the call gets as far as the id
  // check.
  EXPECT_EQ(flow::update_sop_flow_tool(json{{"path", path}, {"flow", patched("other")}}, kListOnly).error(),
            "Refuse to change SOP id (existing=my_flow, proposed=other). Keep the same id.");
  EXPECT_FALSE(flow::update_sop_flow_tool(json{{"path", path}, {"flow", patched("my_flow", "nope")}}, kListOnly));

  // Blanks around the path are trimmed and "My-Flow" is normalised to my_flow before the ids are
  // compared, so this counts as the same SOP.
  auto ok = flow::update_sop_flow_tool(
      json{{"path", "  " + path + "  "}, {"expected_version", 3}, {"flow", patched("My-Flow")}}, kListOnly);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, path);
  auto now = flow::load_flow(path);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->version, 4u);
  EXPECT_EQ(now->id, "my_flow");
  auto hist = flow::sop_home_dir() / "history" / "my_flow";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(hist)) names.push_back(e.path().filename().string());
  // One copy only: the refused calls before it left nothing in the history.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("v3-")) << names[0];
  // A second update from the same read is refused, "current" one higher.
  EXPECT_EQ(
      flow::update_sop_flow_tool(json{{"path", path}, {"expected_version", 3}, {"flow", patched("my_flow")}}, kListOnly)
          .error(),
      "SOP changed since this repair started (expected version 3, current 4). Reload it before patching.");
  flow::log_sop_patched(*db, path, "t1");
  EXPECT_EQ(text("SELECT message || '|' || detail FROM flow_event_log"),
            "Agent patched SOP v4 in place|task_id=t1; path=" + path);
}

TEST_F(SopUpdate, OnlyFlowFilesOfTheSopHome) {
  write("x.vrflow.json", 1);
  // This file exists and holds a flow, so only its place can be the reason for the refusal.
  auto outside = (home.data_dir() / "other.json").string();
  std::ofstream(outside) << patched("my_flow").dump();
  // In turn: a file outside the folder, a path that climbs out through "..", and a name in the
  // right folder without the .vrflow.json ending.
  for (const auto& p :
       {outside, (flows_dir() / ".." / ".." / "x.vrflow.json").string(), (flows_dir() / "x.json").string()})
    EXPECT_EQ(flow::update_sop_flow_tool(json{{"path", p}, {"flow", patched("my_flow")}}, kListOnly).error(),
              "can only update SOPs in the SOP home folder")
        << p;
  // A blank path counts as none, and it is reported ahead of the flow that is absent too.
  EXPECT_EQ(flow::update_sop_flow_tool(json{{"path", " "}}, kListOnly).error(),
            "update_sop_flow requires `path` to the existing .vrflow.json");
  EXPECT_EQ(flow::update_sop_flow_tool(json{{"path", (flows_dir() / "gone.vrflow.json").string()}}, kListOnly).error(),
            "SOP file not found: " + (flows_dir() / "gone.vrflow.json").string());
}
