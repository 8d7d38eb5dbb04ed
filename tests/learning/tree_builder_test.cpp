/*
 * Tests the tree builder and the walkthrough text without a database. build_retrospective_tree
 * turns recorded operations, plan rows and an optional ledger into a flat list of nodes tied by
 * parent ids, and render_walkthrough_md draws such a list as a nested Markdown outline. The
 * builder tests start from input(), change a few fields and look nodes up by id, while the
 * walkthrough tests make their nodes by hand to reach odd shapes.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "learning/tree_builder.hpp"
#include "learning/walkthrough.hpp"
#include "support/defined_tools.hpp"

using namespace varnel;
using namespace varnel::learning;
using store::RetrospectiveNode;

namespace {

RecordedOperation recorded(std::string tool, std::optional<std::string> path, std::optional<std::string> args = {}) {
  return RecordedOperation{std::move(tool), std::move(path), std::move(args), "2026-01-01 00:00:00"};
}

// Sets the four fields the tests vary and leaves the rest at their defaults; a chosen option is
// added by the test afterwards.
TaskNodeRecord plan_row(std::string id, std::string type, std::string label, std::string status) {
  TaskNodeRecord r;
  r.id = std::move(id);
  r.node_type = std::move(type);
  r.label = std::move(label);
  r.status = std::move(status);
  return r;
}

// Has no operations, plan rows or ledger, so unchanged it is the case with nothing to show.
RetrospectiveInput input() {
  RetrospectiveInput in;
  in.task_id = "t1";
  in.goal = "Ship it";
  in.workspace = "/ws";
  in.turns = 4;
  in.summary = "Done.";
  in.tools = varnel::testing::defined_tool_table();
  return in;
}

// Returns a reference into the tree, which must outlive it. A missing id throws with its name, so
// the test fails there and not on a wrong node.
const RetrospectiveNode& find(const RetrospectiveTree& t, std::string_view id) {
  for (const auto& n : t.nodes)
    if (n.id == id) return n;
  throw std::runtime_error("no node " + std::string(id));
}

std::vector<std::string> ids(const RetrospectiveTree& t) {
  std::vector<std::string> out;
  for (const auto& n : t.nodes) out.push_back(n.id);
  return out;
}

RetrospectiveNode drawn_node(std::string id, std::optional<std::string> parent, std::int32_t seq,
                             std::string status = "completed", std::string type = "execution") {
  RetrospectiveNode n;
  n.id = std::move(id);
  n.task_id = "t";
  n.parent_id = std::move(parent);
  // Reads n.id and not the parameter, which was moved from three lines earlier.
  n.label = n.id;
  n.status = std::move(status);
  n.node_type = std::move(type);
  n.sequence = seq;
  return n;
}

// Cuts out the outline between the two headings. The first heading with its two newlines is 39
// bytes long, so a + 39 is where the outline starts. The second search begins at the blank line's
// newline, which keeps the newline that ends the last row.
std::string tree_part(const std::string& doc) {
  auto a = doc.find("## What happened (retrospective tree)\n\n");
  auto b = doc.find("\n## Result\n\n");
  return doc.substr(a + 39, b - a - 39);
}

}  // namespace

// One completed child is enough to complete the stage, and it is skipped only when all of its
// children are. Everything else shown here, an empty list and "active" included, gives pending.
TEST(RollUp, StageStatus) {
  using V = std::vector<std::string>;
  EXPECT_EQ(roll_up_status(V{"pending", "completed"}), "completed");
  EXPECT_EQ(roll_up_status(V{"skipped", "pending"}), "pending");
  EXPECT_EQ(roll_up_status(V{"skipped", "skipped"}), "skipped");
  EXPECT_EQ(roll_up_status(V{}), "pending");
  EXPECT_EQ(roll_up_status(V{"active"}), "pending");
}

// The root and the outcome exist even for an empty mission. With no work recorded both stay
// pending, although a summary was supplied.
TEST(TreeBuilder, NothingToShow) {
  auto t = build_retrospective_tree(input());
  ASSERT_EQ(ids(t), (std::vector<std::string>{"r_root", "r_outcome"}));
  EXPECT_EQ(t.nodes[0].status, "pending");
  EXPECT_EQ(t.nodes[1].status, "pending");
  EXPECT_EQ(t.nodes[1].sequence, 1);
  EXPECT_EQ(t.nodes[0].result, "0 tool calls across 4 turns");
  EXPECT_EQ(t.nodes[0].description, "Mission goal: Ship it");
  EXPECT_EQ(t.nodes[1].result, "Done.");
  EXPECT_EQ(t.nodes[1].source_tool, "task_complete");
  EXPECT_FALSE(t.nodes[0].rationale);
  // The nodes of one build share a timestamp.
  EXPECT_EQ(t.nodes[0].created_at, t.nodes[1].created_at);
}

TEST(TreeBuilder, ProbesOnly) {
  auto in = input();
  // Three reads over two files: a.rs counts twice as a probe but once as a path.
  in.operations = {recorded("read_file", "a.rs"), recorded("read_file", "b.rs"), recorded("read_file", "a.rs")};
  auto t = build_retrospective_tree(in);
  ASSERT_EQ(ids(t), (std::vector<std::string>{"r_root", "r_explore", "r_explore_detail", "r_outcome"}));
  const auto& d = find(t, "r_explore_detail");
  EXPECT_EQ(d.label, "Understand current state (3 probes)");
  EXPECT_EQ(d.result, "3 probes across 2 relevant paths (full list on file tags below — not the learning focus)");
  EXPECT_EQ(json::parse(*d.files_json), json::parse(R"(["a.rs","b.rs"])"));
  EXPECT_EQ(d.source_tool, "explore");
  // Probes alone are enough to complete both the outcome and the root.
  EXPECT_EQ(find(t, "r_outcome").status, "completed");
  EXPECT_EQ(find(t, "r_root").status, "completed");

  // An operation without a path changes the wording to the read-only form and leaves the file list
  // unset.
  in.operations = {recorded("web_search", std::nullopt, R"({"query":"q"})")};
  auto s = build_retrospective_tree(in);
  EXPECT_EQ(find(s, "r_explore_detail").result, "1 read-only probes (search / read / API checks)");
  EXPECT_FALSE(find(s, "r_explore_detail").files_json);
}

// Covers each kind of plan row together with matched and unmatched operations, so that every stage
// appears in one tree and their order can be checked.
TEST(TreeBuilder, ChoicesAndPlanSteps) {
  auto in = input();
  in.ledger = mission::TaskLedger{};
  in.ledger->result = "  Shipped the parser.  ";
  // The row still says pending, but the chosen option set on it is what counts.
  auto chosen = plan_row("c1", "choice", "Which db?", "pending");
  chosen.chosen_option = "sqlite";
  auto skipped = plan_row("c3", "choice", "Cache?", "skipped");
  auto done = plan_row("s1", "execution", "Edit src/main.rs", "pending");
  auto marked = plan_row("s2", "execution", "Docs", "completed");
  auto open = plan_row("s3", "execution", "Benchmarks", "active");
  // The category row must give no node. Choices are numbered by position, so c2 and c3 become
  // r_choice_2 and r_choice_3, while steps keep their own id, as in r_plan_s1.
  in.task_rows = {chosen, plan_row("c2", "choice", "Style?", "pending"),  skipped, done, marked,
                  open,   plan_row("x", "category", "ignored", "pending")};
  // The first edit matches step s1, whose label names src/main.rs, despite the longer absolute
  // path. The two writes match no step and become unplanned code, the shell run becomes an
  // unplanned command, and the read goes to the explore stage.
  in.operations = {recorded("edit_file", "/abs/src/main.rs"), recorded("write_file", "z.txt"),
                   recorded("write_file", "a.txt"), recorded("run_shell", std::nullopt, R"({"command":"make"})"),
                   recorded("read_file", "q.rs")};
  auto t = build_retrospective_tree(in);
  EXPECT_EQ(ids(t), (std::vector<std::string>{"r_root", "r_explore", "r_explore_detail", "r_decisions", "r_choice_1",
                                              "r_choice_2", "r_choice_3", "r_implement", "r_plan_s1", "r_plan_s2",
                                              "r_plan_s3", "r_unplanned_code", "r_unplanned_shell", "r_outcome"}));
  // Sequence numbers follow the list position across all stages and do not restart under each
  // parent.
  for (std::size_t i = 0; i < t.nodes.size(); ++i) EXPECT_EQ(t.nodes[i].sequence, static_cast<int>(i));
  EXPECT_EQ(find(t, "r_choice_1").result, "Chose: sqlite");
  EXPECT_EQ(find(t, "r_choice_1").maps_to_planned_id, "c1");
  EXPECT_EQ(find(t, "r_choice_2").result, "Not decided yet");
  EXPECT_EQ(find(t, "r_choice_3").status, "skipped");
  EXPECT_FALSE(find(t, "r_choice_3").result);
  // The three rows are pending, pending and skipped, so the stage can be completed only because
  // the choice with an option counts as completed.
  EXPECT_EQ(find(t, "r_decisions").status, "completed");
  EXPECT_EQ(find(t, "r_plan_s1").result, "Executed 1 matching tool op(s); files: /abs/src/main.rs");
  EXPECT_EQ(find(t, "r_plan_s1").source_tool, "edit_file");
  EXPECT_EQ(find(t, "r_plan_s1").description, "Planned step toward: Ship it");
  // No operation matched this step, so the plan's own mark is kept and the result says where it
  // came from.
  EXPECT_EQ(find(t, "r_plan_s2").result, "Marked completed on the plan.");
  EXPECT_EQ(find(t, "r_plan_s3").result, "Not executed (no matching tool ops)");
  // An active step without matching operations is reported as pending.
  EXPECT_EQ(find(t, "r_plan_s3").status, "pending");
  const auto& code = find(t, "r_unplanned_code");
  EXPECT_EQ(code.label, "Unplanned: apply code changes (2 edits)");
  // Files are sorted by name: z.txt was written first but is listed second.
  EXPECT_EQ(code.result, "2 edit(s); main files: a.txt, z.txt");
  EXPECT_EQ(code.files_json, R"(["a.txt","z.txt"])");
  EXPECT_EQ(find(t, "r_unplanned_shell").label, "Unplanned: verify & commands (1 runs)");
  EXPECT_EQ(find(t, "r_unplanned_shell").result, "1 shell-related operation(s)");
  EXPECT_EQ(find(t, "r_implement").status, "completed");
  // The ledger's result reaches both the outcome and the root, with its outer blanks trimmed.
  EXPECT_EQ(find(t, "r_outcome").rationale, "Shipped the parser.");
  EXPECT_EQ(find(t, "r_root").rationale, "Shipped the parser.");
}

TEST(TreeBuilder, ManyUnplannedFilesAndStageRollUp) {
  auto in = input();
  // Given in reverse order so that the expected list also proves the sorting.
  for (const char* f : {"h.c", "g.c", "f.c", "e.c", "d.c", "c.c", "b.c", "a.c"})
    in.operations.push_back(recorded("edit_file", f));
  // Counts as an edit but has no path, which is why the label below has 9 edits and only 8 files.
  // Six names are shown and the other two are counted.
  in.operations.push_back(recorded("execute_jxa", std::nullopt));
  in.task_rows = {plan_row("s1", "execution", "Nothing matches", "skipped")};
  auto t = build_retrospective_tree(in);
  EXPECT_EQ(find(t, "r_unplanned_code").result,
            "9 edit(s); main files: a.c, b.c, c.c, d.c, e.c, f.c (+2 more files, 8 total)");
  EXPECT_EQ(find(t, "r_plan_s1").result, "Skipped on the plan.");
  // The stage follows its plan steps only, not the unplanned nodes after them.
  EXPECT_EQ(find(t, "r_implement").status, "skipped");
  EXPECT_EQ(find(t, "r_root").status, "skipped");
  // The outcome does not follow the stages: recorded work completes it even though the single plan
  // step was skipped.
  EXPECT_EQ(find(t, "r_outcome").status, "completed");
}

// The nodes are out of order on purpose. Siblings are drawn by sequence, so a and c at 1 come
// before b at 3. The orphan's parent does not exist, so it is not drawn, and the root itself gets
// no row.
TEST(Walkthrough, DocumentSections) {
  std::vector<RetrospectiveNode> nodes = {
      drawn_node("r_root", std::nullopt, 0, "pending", "category"),
      drawn_node("b", "r_root", 3, "pending", "execution"), drawn_node("a", "r_root", 1, "completed", "choice"),
      drawn_node("c", "r_root", 1, "completed", "category"), drawn_node("orphan", "nowhere", 2)};
  // Longer than the 120 characters that the outline keeps of a description.
  nodes[1].description = std::string(150, 'd');
  nodes[1].maps_to_planned_id = "s1";
  // Set but empty, which still prints the "What happened" line; node c has no result at all and
  // gets none.
  nodes[2].result = "";
  mission::TaskLedger ledger;
  // The first decision has an empty reason, so its line ends after the value without a dash.
  ledger.decisions = {{"DB", "sqlite", ""}, {"Style", "tabs", "house rule"}};
  auto doc = render_walkthrough_md("Goal", "/ws", 3, nodes, "All done", ledger);
  // The generation time differs on each run, so the document is checked by its start, its outline
  // and its end.
  EXPECT_TRUE(doc.starts_with("# Walkthrough: Goal\n\n**Workspace**: `/ws`\n**Turns**: 3\n**Generated**: "));
  EXPECT_EQ(tree_part(doc), "- ✅ 🔀 **a**\n  *What happened:* \n- ✅ 📁 **c**\n- ○ ▸ **b**\n  *Why (phase):* " +
                                std::string(120, 'd') + " _(planned: `s1`)_\n");
  EXPECT_TRUE(
      doc.ends_with("\n## Result\n\nAll done\n\n## Decisions (ledger)\n\n- **DB**: `sqlite`\n- **Style**: "
                    "`tabs` — house rule\n"));
  // Without a ledger there is no decisions section, and a root without children leaves the outline
  // empty.
  auto bare = render_walkthrough_md("Goal", "/ws", 3, {nodes[0]}, "x", std::nullopt);
  EXPECT_TRUE(bare.ends_with("## What happened (retrospective tree)\n\n\n## Result\n\nx\n"));
}

TEST(Walkthrough, RepeatedIdsAndCyclesEnd) {
  // A node that names itself, two that name each other under the root, and an id used twice.
  std::vector<RetrospectiveNode> nodes = {drawn_node("r_root", std::nullopt, 0),
                                          drawn_node("a", "r_root", 1),
                                          drawn_node("b", "a", 2),
                                          drawn_node("a", "b", 3),
                                          drawn_node("self", "self", 4),
                                          drawn_node("r_root", "a", 5)};
  auto doc = render_walkthrough_md("G", "/w", 1, nodes, "s", std::nullopt);
  // Drawing goes from the root to a, then to b. Under b the second a is skipped because that id
  // was already drawn, and so is the second r_root under a. The self node cannot be reached from
  // the root, so two rows remain.
  EXPECT_EQ(tree_part(doc), "- ✅ ▸ **a**\n  - ✅ ▸ **b**\n");
}
