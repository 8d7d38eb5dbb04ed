/*
 * Covers the folder that holds saved flows: how its paths are spelled, how older flows move in,
 * and how files are listed, deleted, seeded, written and freed of workspace paths. Nearly every
 * test starts with its own TempHome, which has to exist before the first call because the folder
 * is looked up beneath it. The tests then put files down by hand, call one function and look at
 * the disk again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "flow/checks.hpp"
#include "flow/sop_home.hpp"
#include "support/temp_home.hpp"

using namespace varnel;
using namespace varnel::flow;
using varnel::testing::TempHome;

namespace {

// Missing parent folders are created, so a test may name a deep path directly. The stream closes
// with the statement, and the text can be read at once.
void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a wrong path shows up as a failed
// comparison.
std::string read_back(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SopHome, PathsAndKeys) {
  TempHome home;
  EXPECT_EQ(sop_home_dir(), home.path() / ".varnel" / "sop");
  EXPECT_EQ(flow_workspace_key(), home.path().string() + "/.varnel/sop");
  // Backslashes become slashes and the one at the end is dropped.
  EXPECT_EQ(to_slash_path("C:\\Users\\ann\\.varnel\\sop\\"), "C:/Users/ann/.varnel/sop");
  EXPECT_TRUE(is_flow_file_path("C:\\X\\A.VRFLOW.JSON"));
  // The ending alone is enough for a name, but its leading dot is required, and case does not
  // matter.
  EXPECT_TRUE(is_flow_file_path(".vrflow.json"));
  EXPECT_FALSE(is_flow_file_path("vrflow.json"));
}

TEST(SopHome, OlderFlowsAreTakenOverWithoutOverwriting) {
  TempHome home;
  auto older = home.path() / ".varnel" / "flows";
  put_file(older / "demo.vrflow.json", "old demo");
  put_file(older / "keep.vrflow.json", "old keep");
  put_file(older / "notes.txt", "n");
  // Present in both folders with different texts: the one already in the new folder must win.
  put_file(sop_home_dir() / "flows" / "keep.vrflow.json", "mine");
  ASSERT_TRUE(ensure_sop_dirs());
  EXPECT_EQ(read_back(sop_home_dir() / "flows" / "demo.vrflow.json"), "old demo");
  EXPECT_EQ(read_back(sop_home_dir() / "flows" / "keep.vrflow.json"), "mine");
  EXPECT_FALSE(fs::exists(sop_home_dir() / "flows" / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(sop_home_dir() / "workspaces"));
}

TEST(SopHome, ListFlowFiles) {
  TempHome home;
  auto dir = home.path() / "d";
  put_file(dir / "b.vrflow.json", "");
  put_file(dir / "A.VRFLOW.JSON", "");
  put_file(dir / "notes.json", "");
  // A folder with a fitting name, which the listing has to skip.
  fs::create_directories(dir / "c.vrflow.json");
  auto files = list_flow_files(dir);
  // The result is sorted by name, although b was created first. A folder that does not exist gives
  // an empty list, not an error.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "A.VRFLOW.JSON");
  EXPECT_EQ(files[1].filename(), "b.vrflow.json");
  EXPECT_TRUE(list_flow_files(home.path() / "missing").empty());
}

TEST(SopHome, DeleteIsConfinedToTheFlowsFolder) {
  TempHome home;
  auto flows = *sop_flows_dir();
  put_file(home.path() / ".varnel" / "x.vrflow.json", "{}");
  put_file(flows / "kept.vrflow.json", R"({"id":"kept"})");
  // Two steps up from the flows folder is .varnel, where this file really exists with the right
  // ending, so only its place can refuse it.
  const std::string escape = (flows / ".." / ".." / "x.vrflow.json").string();
  EXPECT_EQ(delete_sop_file(escape).error(), "can only delete SOPs in the SOP home folder");
  // This file does not exist, yet the refusal is about the place: that check comes before the look
  // at the disk.
  EXPECT_EQ(delete_sop_file((flows / ".." / "gone.vrflow.json").string()).error(),
            "can only delete SOPs in the SOP home folder");
  EXPECT_TRUE(fs::exists(home.path() / ".varnel" / "x.vrflow.json"));
  EXPECT_EQ(delete_sop_file("notes.txt").error(), "not an SOP file");

  // Already gone, spelled in capitals: the text decides, and the id comes from the name.
  auto work = *sop_workspace_dir("gone");
  std::string upper = flows.string();
  // The cast to unsigned char matters, since toupper is undefined for negative char values, which
  // a path with non-ASCII letters can contain.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto id = delete_sop_file(upper + "/gone.vrflow.json");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "gone");
  // The workspace goes along with the SOP, even when the flow file itself was already missing.
  EXPECT_FALSE(fs::exists(work));

  auto kept = delete_sop_file((flows / "kept.vrflow.json").string());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "kept");
  EXPECT_FALSE(fs::exists(flows / "kept.vrflow.json"));
}

TEST(SopHome, SeedOnceAndOnlyIntoAnEmptyFolder) {
  TempHome home;
  auto example = seed_example_sop();
  ASSERT_TRUE(example) << example.error();
  auto f = load_flow(example->string());
  ASSERT_TRUE(f) << f.error();
  EXPECT_TRUE(validate_flow(*f, {{"list_directory", "write_file"}}).empty());
  EXPECT_TRUE(fs::exists(example->parent_path() / ".seeded"));
  // With the marker still there, an example the user deleted must not come back.
  fs::remove(*example);
  (void)seed_example_sop();
  EXPECT_FALSE(fs::exists(*example));
  // Now the marker is gone, but another flow is in the folder, and that alone must prevent
  // seeding.
  fs::remove(example->parent_path() / ".seeded");
  put_file(example->parent_path() / "other.vrflow.json", "{}");
  (void)seed_example_sop();
  EXPECT_FALSE(fs::exists(*example));
}

TEST(SopHome, WritingOverAnotherDocumentKeepsACopy) {
  TempHome home;
  VrFlow f;
  f.id = "Weekly Report";
  f.name = "W";
  FlowStep s;
  s.id = "a", s.tool = "t", s.output.key = "k", s.args = json::object();
  f.steps = {s};
  auto first = write_flow_file(f, {});
  ASSERT_TRUE(first) << first.error();
  // The file name comes from the id, in lower case and with the blank turned into an underscore.
  EXPECT_EQ(first->filename(), "weekly_report.vrflow.json");
  EXPECT_EQ(read_back(*first), flow_to_pretty_json(f));
  ASSERT_TRUE(write_flow_file(f, {}));  // the same text: nothing to keep
  f.name = "W2";
  ASSERT_TRUE(write_flow_file(f, {}));
  auto history = sop_home_dir() / "history" / "weekly_report";
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(history)) copies.push_back(e.path());
  // Of the three writes only the last changed the text, so there is one copy. It is named after
  // the replaced version and still holds the old name W.
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].filename().string().rfind("v1-", 0), 0u);
  EXPECT_NE(read_back(copies[0]).find(R"("name": "W")"), std::string::npos);
  // A flow without steps is refused with an error instead of being written over the good file.
  f.steps.clear();
  EXPECT_EQ(write_flow_file(f, {}).error(), "flow.steps must not be empty");
}

TEST(SopHome, RewriteWorkspacePaths) {
  // The values cover the folder itself, a path below it with backslashes, and C:/project2, which
  // shares the leading letters but is a different folder and must stay. Member names are left
  // alone even when they equal the workspace.
  json v{{"a", "C:/proj"},
         {"b", json::array({"C:\\proj\\out\\r.html", 3, "D:/other", "C:/project2/x"})},
         {"c", json{{"C:/proj", "C:\\proj\\"}}}};
  rewrite_workspace_paths(v, "C:\\proj\\");
  EXPECT_EQ(v, json({{"a", "{{inputs.workspace}}"},
                     {"b", json::array({"{{inputs.workspace}}/out/r.html", 3, "D:/other", "C:/project2/x"})},
                     {"c", json{{"C:/proj", "{{inputs.workspace}}"}}}}));
  // An empty workspace must change nothing.
  json same = v;
  rewrite_workspace_paths(same, "");
  EXPECT_EQ(same, v);
}

}  // namespace
