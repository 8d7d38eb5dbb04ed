/*
 * Drives the task tree, flow and reference tools through whole rounds and checks both the replies
 * and the rows left in the store. Tree tests seed task_nodes directly or through
 * `present_deconstruction`, then look at parent, sequence and status, because later calls continue
 * from the sequence numbers already stored. Calls in one round run in the listed order and see the
 * effects of those before them, so moving one can change the expected replies. The goal text
 * decides which tools are allowed, which is why tests rewrite ctx.goal between rounds. Flow tests
 * mostly use scripted controls, with one left on the real calls.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "round_fixture.hpp"

namespace varnel::dispatch::testing {
namespace {

// Seeds and reads the forest of task 't1' around rounds that change it through the tools.
class TreeTools : public RoundTest {
 public:
  // This wording opts the mission in to the Task Tree; with an ordinary question as the goal,
  // `present_deconstruction` is refused.
  TreeTools() { ctx.goal = "Plan first with a task tree, then build the site"; }
  // Inserts the row by SQL, past the tools' own checks, so a test can start from any shape or
  // status. An empty parent becomes NULL, which marks a root. Values are pasted into the
  // statement, so ids and statuses must not contain quotes.
  void node(const std::string& id, const std::string& parent, int seq, const std::string& status = "pending") {
    exec("INSERT INTO task_nodes (id, task_id, parent_id, label, node_type, sequence, status) VALUES ('" + id +
         "', 't1', " + (parent.empty() ? "NULL" : "'" + parent + "'") + ", 'L " + id + "', 'execution', " +
         std::to_string(seq) + ", '" + status + "')");
  }
  ToolRoundOutcome present(const json& args) { return run({call("p", "present_deconstruction", args)}); }
  // Renders each row as "id:parent:sequence" with a trailing space, and "-" for a root, so one
  // string comparison covers membership, placement and order. A failed query yields an empty
  // string, the same as an empty forest.
  std::string ids_in_order() {
    auto g = db->lock();
    auto rows = g->conn().query_list(
        "SELECT id || ':' || COALESCE(parent_id, '-') || ':' || sequence FROM task_nodes "
        "WHERE task_id = 't1' ORDER BY sequence, id",
        {}, [](const store::Row& r) { return r.text(0); });
    std::string out;
    for (const auto& s : rows.value_or(std::vector<std::string>{})) out += s + " ";
    return out;
  }
};

// Gives a JSON array even for a single node, the form the batch argument takes.
json nodes(std::initializer_list<json> list) { return json(list); }
// Leaves parent_id out for a root instead of sending an empty string, so the tool sees the key as
// absent.
json n(const std::string& id, const std::string& label, const std::string& parent = "") {
  json o{{"id", id}, {"label", label}};
  if (!parent.empty()) o["parent_id"] = parent;
  return o;
}

// No mode is given, which an empty forest accepts as bootstrap. Presenting the tree ends the round
// to wait for approval, so the shell call behind it gets a "Not run:" reply.
TEST_F(TreeTools, BootstrapOnAnEmptyForestAddsTheMemoryNodeAndWaits) {
  auto out = run({call("p", "present_deconstruction", {{"nodes", nodes({n("a", "Design"), n("b", "Build", "a")})}}),
                  call("s", "run_shell", {{"command", "ls"}})});
  EXPECT_EQ(content(out, "p"), "Deconstruction written with mode=bootstrap. Waiting for approval.");
  EXPECT_TRUE(content(out, "s").starts_with("Not run:"));
  EXPECT_TRUE(out.completed);
  EXPECT_EQ(out.stop_code, RoundStop::TreeAwaitingApproval);
  // Two nodes were sent and three are stored: a takes 0, b takes 1, and the added memory node
  // follows as a root with 2.
  EXPECT_EQ(ids_in_order(), "a:-:0 b:a:1 archive_monolithic_memory:-:2 ");
  EXPECT_EQ(text("SELECT status FROM task_nodes WHERE id = 'a'"), "active");
  EXPECT_EQ(text("SELECT files_json FROM task_nodes WHERE id = 'archive_monolithic_memory'"),
            "[\"ARCHITECTURE.md\", \"MEMORY.md\"]");
  EXPECT_EQ(events_named("task-tree-updated").size(), 1u);

  // The forest now has nodes: a call without a mode is refused.
  EXPECT_EQ(content(present({{"nodes", nodes({n("c", "More"), n("d", "Even more")})}}), "p"),
            "REJECTED: missing or invalid mode. Forest already has nodes — mode is required: spawn_cluster | graft | "
            "replace_subtree. Whole-canvas DELETE is forbidden.");
}

// Each refusal must leave the table as it was, so the row count is checked after both groups: 0
// for the empty forest, 2 once two nodes are seeded.
TEST_F(TreeTools, BatchChecksRejectBeforeAnythingIsWritten) {
  // `starts` is compared as a prefix. In the first group the node labelled with blanks does not
  // count, which leaves one usable node where two are needed.
  struct Case {
    json args;
    std::string starts;
  } empty_forest[] = {
      {{{"mode", "graft"}, {"nodes", nodes({n("a", "A")})}}, "REJECTED: forest is empty — use mode=bootstrap"},
      {{{"mode", "sideways"}, {"nodes", nodes({n("a", "A")})}},
       "REJECTED: missing or invalid mode. Use mode=bootstrap (or omit mode on an empty canvas)."},
      {{{"nodes", nodes({n("a", "A"), n("b", "   ")})}},
       "REJECTED: this deconstruction is empty or placeholder-level. "
       "Need at least 2 node(s)"},
      {{{"nodes", nodes({n("a", "设计"), n("b", "Build")})}}, "REJECTED: Task Tree UI text must be English."},
  };
  // The forest stays empty across these rows because none is accepted; a row that stored nodes
  // would change which refusal the next one gets.
  for (const auto& c : empty_forest) EXPECT_TRUE(content(present(c.args), "p").starts_with(c.starts)) << c.args.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_nodes"), 0);

  // From here the forest has nodes, so bootstrap is refused and the other modes are judged by
  // their own rules.
  node("root", "", 0);
  node("kid", "root", 7);
  // "spawn" with one node is refused for its size, and "REPLACE" gets the replace_subtree message,
  // so both spellings are taken as modes. A graft of one node gets as far as the anchor check, so
  // the two-node minimum does not hold it back. In the spawn_cluster row a hangs under root and b
  // under a, leaving no new root.
  Case with_forest[] = {
      {{{"mode", "bootstrap"}, {"nodes", nodes({n("a", "A"), n("b", "B")})}}, "REJECTED: mode=bootstrap only allowed"},
      {{{"mode", "spawn"}, {"nodes", nodes({n("a", "A")})}}, "REJECTED: this deconstruction is empty or placeholder"},
      {{{"mode", "spawn_cluster"}, {"nodes", nodes({n("a", "A", "root"), n("b", "B", "a")})}},
       "REJECTED: spawn_cluster requires at least one new root with parent_id null."},
      {{{"mode", "graft"}, {"nodes", nodes({n("a", "A")})}}, "REJECTED: mode=graft requires anchor_id"},
      {{{"mode", "graft"}, {"anchor_id", "nope"}, {"nodes", nodes({n("a", "A")})}},
       "REJECTED: graft anchor_id 'nope' not found in this mission's forest."},
      {{{"mode", "graft"}, {"anchor_id", "root"}, {"nodes", nodes({n("a", "A"), n("b", "B", "ghost")})}},
       "REJECTED: graft nodes must attach under existing forest (use parent_id=root"},
      {{{"mode", "REPLACE"}, {"anchor_id", "nope"}, {"nodes", nodes({n("a", "A"), n("b", "B")})}},
       "REJECTED: replace_subtree anchor_id 'nope' not found."},
  };
  for (const auto& c : with_forest) EXPECT_TRUE(content(present(c.args), "p").starts_with(c.starts)) << c.args.dump();
  // Still the two seeded nodes: no refused batch stored part of itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_nodes"), 2);

  // The arguments are a valid graft on an existing anchor, so the goal is the reason for this
  // refusal.
  ctx.goal = "What does this function return?";
  EXPECT_TRUE(content(present({{"mode", "graft"}, {"anchor_id", "root"}, {"nodes", nodes({n("a", "A")})}}), "p")
                  .starts_with("REJECTED: Task Tree is opt-in for this mission."));
}

TEST_F(TreeTools, ModesPlaceNodesAndSequences) {
  // Both seeded nodes are completed, so nothing is active and the first new node can take that
  // status.
  node("root", "", 0, "completed");
  node("kid", "root", 7, "completed");
  // A node with an empty id is not stored but still uses up a sequence number.
  auto out =
      present({{"mode", "spawn_cluster"}, {"nodes", nodes({n("s1", "S1"), n("", "Skipped"), n("s2", "S2", "s1")})}});
  EXPECT_EQ(content(out, "p"), "Deconstruction written with mode=spawn_cluster. Waiting for approval.");
  // The highest stored sequence is 7, so the batch starts at 8: s1 gets 8, the node without an id
  // uses up 9 unseen, and s2 gets 10.
  EXPECT_EQ(ids_in_order(), "root:-:0 kid:root:7 s1:-:8 s2:s1:10 ");
  EXPECT_EQ(text("SELECT status FROM task_nodes WHERE id = 's1'"), "active");

  // g1 names no parent and falls under the anchor kid; g2 names s2, an existing node outside the
  // anchor's branch, and keeps it.
  present({{"mode", "graft"}, {"anchor_id", "kid"}, {"nodes", nodes({n("g1", "G1"), n("g2", "G2", "s2")})}});
  EXPECT_EQ(text("SELECT parent_id FROM task_nodes WHERE id = 'g1'"), "kid");
  EXPECT_EQ(text("SELECT parent_id FROM task_nodes WHERE id = 'g2'"), "s2");
  // The memory node comes with bootstrap; neither spawn_cluster nor graft adds it to a forest that
  // lacks one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_nodes WHERE id = 'archive_monolithic_memory'"), 0);

  // Two calls with the same id in one round: the second fails with its own reply and neither ends
  // the round, unlike a presented tree.
  auto dyn = run({call("d", "add_deconstruction_node", {{"id", "d1"}, {"label", "Dynamic"}}),
                  call("e", "add_deconstruction_node", {{"id", "d1"}, {"label", "Again"}})});
  EXPECT_EQ(content(dyn, "d"), "Dynamic execution step d1 added to the tree. Continuing.");
  EXPECT_EQ(content(dyn, "e"), "Failed to insert dynamic node d1. It might already exist.");
  // The graft took 11 and 12 after s2's 10, so the single added node gets 13. The failed duplicate
  // did not alter it.
  EXPECT_EQ(count("SELECT sequence FROM task_nodes WHERE id = 'd1'"), 13);
  EXPECT_FALSE(dyn.completed);
}

TEST_F(TreeTools, ReplaceSubtreeSwapsTheAnchoredClusterInOneStep) {
  // `other` lies outside the anchored cluster and must come through both calls unchanged.
  node("other", "", 0);
  node("old", "", 1);
  node("old_a", "old", 2);
  node("old_b", "old_a", 3);
  // The batch reuses the id "old", which can be stored because the old row is deleted first. The
  // parent "missing" exists nowhere, yet x is stored with it as given.
  auto out = present({{"mode", "replace_subtree"},
                      {"anchor_id", "old"},
                      {"nodes", nodes({n("old", "Rebuilt"), n("new_a", "New A", "old"), n("x", "X", "missing")})}});
  EXPECT_EQ(content(out, "p"), "Deconstruction written with mode=replace_subtree. Waiting for approval.");
  // The sequence base is taken once the old subtree is gone.
  EXPECT_EQ(ids_in_order(), "other:-:0 old:-:1 new_a:old:2 x:missing:3 ");
  EXPECT_EQ(text("SELECT label FROM task_nodes WHERE id = 'old'"), "Rebuilt");

  // A batch that stores nothing must not leave the cluster deleted.
  out = present({{"mode", "replace_subtree"}, {"anchor_id", "old"}, {"nodes", nodes({n("", "A"), n("", "B")})}});
  EXPECT_EQ(ids_in_order(), "other:-:0 old:-:1 new_a:old:2 x:missing:3 ");
}

TEST_F(TreeTools, LinkAndCompleteNodes) {
  node("a", "", 0, "active");
  node("b", "", 1);
  node("c", "b", 2);
  // Order matters here. c starts under b, so putting b under c would close a loop; l2 then moves c
  // under a. In l3 the blank child is dropped and "ghost" alone is reported. l4 has a child but no
  // parent. l5 finds a and b still roots, since the refused calls changed nothing.
  auto out = run({call("l1", "link_task_nodes", {{"child_id", "b"}, {"new_parent_id", "c"}}),
                  call("l2", "link_task_nodes", {{"child_id", "c"}, {"new_parent_id", "a"}}),
                  call("l3", "link_task_nodes", {{"hub_label", "Hub"}, {"hub_children", {"a", " ", "ghost"}}}),
                  call("l4", "link_task_nodes", {{"child_id", "a"}}),
                  call("l5", "link_task_nodes", {{"hub_label", "Hub"}, {"hub_children", {"a", "b"}}})});
  EXPECT_EQ(content(out, "l1"), "REJECTED: that reparent would create a cycle in the Task Tree.");
  EXPECT_EQ(content(out, "l2"), "Linked 'c' under 'a' (clusters bridged).");
  EXPECT_EQ(content(out, "l3"), "REJECTED: hub_children not found in this forest: ghost");
  EXPECT_EQ(content(out, "l4"),
            "REJECTED: provide child_id + new_parent_id, or hub_label + hub_children (>=2 existing node ids).");
  // The hub's id is generated, so the reply is matched by its ending.
  EXPECT_TRUE(content(out, "l5").ends_with(") and attached 2 cluster root(s)."));
  // Both roots must now hang under a node whose id begins with "hub"; in LIKE the underscore
  // stands for any one character.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_nodes WHERE parent_id LIKE 'hub_%' AND id IN ('a', 'b')"), 2);

  std::filesystem::create_directories(workspace / ".varnel/brain");
  // The mixed line endings and the final newline are deliberate input: the expected text below has
  // plain "\n" and no newline at the end.
  std::ofstream(workspace / ".varnel/brain/task.md") << "# Tracker\r\n- `[/]` Step A (a)\n- `[ ]` Step B (b)\n";
  out = run({call("k1", "complete_node", {{"node_id", "a"}}), call("k2", "complete_node", {{"node_id", "zz"}})});
  EXPECT_EQ(content(out, "k1"), "Node a marked completed.");
  EXPECT_EQ(content(out, "k2"), "Node zz not found or failed to update.");
  // The loop archives the step of the node the round completed, never of one it could not.
  EXPECT_EQ(out.completed_node, std::optional<std::string>("a"));
  // No result was passed to the tool, so "Done" is the default stored.
  EXPECT_EQ(text("SELECT result FROM task_nodes WHERE id = 'a'"), "Done");
  // Completing a moves the active status on to b, which was pending, without a call asking for it.
  EXPECT_EQ(text("SELECT status FROM task_nodes WHERE id = 'b'"), "active");
  std::ifstream in(workspace / ".varnel/brain/task.md");
  std::string tracker((std::istreambuf_iterator<char>(in)), {});
  // a's mark goes from in progress to done. b keeps its empty box although it is now active in the
  // store, so the tracker follows completions and not activation.
  EXPECT_EQ(tracker, "# Tracker\n- `[x]` Step A (a)\n- `[ ]` Step B (b)");
}

// A choice node ends the round like a presented tree does, whereas the ordinary dynamic node
// tested above lets it go on.
TEST_F(TreeTools, ChoiceNodeWaitsForTheUser) {
  auto out = run({call("c", "add_deconstruction_node",
                       {{"id", "ch"},
                        {"label", "Pick a DB"},
                        {"node_type", "choice"},
                        {"choices", {{"question", "Which?"}, {"options", json::array()}}},
                        {"recommendation", "sqlite"}}),
                  call("s", "run_shell", {{"command", "ls"}})});
  EXPECT_EQ(content(out, "c"), "Dynamic choice node ch added. Executor waiting for user choice.");
  EXPECT_TRUE(out.completed);
  EXPECT_EQ(out.stop_code, RoundStop::TreeAwaitingApproval);
  // The first node added on its own to an empty forest gets 1, while a bootstrap batch starts at
  // 0.
  EXPECT_EQ(count("SELECT sequence FROM task_nodes WHERE id = 'ch'"), 1);
  // The keys come back sorted, options before question, although the call gave them the other way
  // round.
  EXPECT_EQ(text("SELECT choices_json FROM task_nodes WHERE id = 'ch'"), R"({"options":[],"question":"Which?"})");
  // A node without files stores NULL, not an empty JSON list, so readers of the column must allow
  // for it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_nodes WHERE id = 'ch' AND files_json IS NULL"), 1);
}

TEST_F(RoundTest, FlowAndReferenceTools) {
  auto services = std::make_shared<ScriptedControls>();
  services->on.present_flow = [](const json&, const std::string&) -> Result<std::string> {
    return "/ws/a.vrflow.json";
  };
  // Fails whenever expected_version is present, whatever its value, which stands for a file
  // changed since the repair began.
  services->on.update_sop_flow = [](const json& a) -> Result<std::string> {
    if (a.contains("expected_version"))
      return fail("SOP changed since this repair started (expected version 1, current 2). Reload it before patching.");
    return "/ws/a.vrflow.json";
  };
  deps.services = services;
  // The goal asks for a reusable flow and carries a hand-off as well; the hand-off wins, and
  // `present_flow` is refused.
  ctx.goal = "Save this as a reusable flow [SOP_HANDOFF]\nSOP definition file (edit only this file): /ws/a.vrflow.json";
  // Three references go in; the one without a title is dropped without an error, and the reply
  // counts the two that remain.
  auto out = run({call("f1", "present_flow", {{"flow", "x"}}),
                  call("f2", "update_sop_flow", {{"path", "/ws/a.vrflow.json"}, {"expected_version", 1}}),
                  call("f3", "emit_references",
                       {{"references",
                         {{{"title", "One"}, {"url", "u1"}},
                          {{"url", "no title"}},
                          {{"title", "Two"}, {"category", "concept"}}}}})});
  EXPECT_TRUE(content(out, "f1").starts_with("REJECTED: present_flow is opt-in."));
  EXPECT_TRUE(content(out, "f2").starts_with("REJECTED: could not update SOP.\nSOP changed since this repair started"));
  EXPECT_EQ(content(out, "f3"), "Pushed 2 references to user's Learning Trail. Continue with your task.");
  EXPECT_EQ(text("SELECT card_type FROM learning_journal WHERE title = 'Two'"), "concept");
  // None of the three control calls leaves a row in the mission tool log, neither the refused ones
  // nor the successful one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM mission_tool_log"), 0);

  ctx.goal = "Save this as a reusable flow";
  // Same arguments and same stub as f1; with the hand-off gone from the goal the draft is now
  // saved.
  out = run({call("g1", "present_flow", {{"flow", "x"}})});
  EXPECT_EQ(content(out, "g1"),
            "SOP draft saved at /ws/a.vrflow.json. Tell the user to open the SOP panel, review "
            "inputs, and click Run. Do NOT execute these steps yourself.");
  // One event for the accepted draft, although f1 and f2 were also called in this test: refusals
  // announce nothing.
  EXPECT_EQ(events_named("flow-draft").size(), 1u);
}

// With no controls of its own a round reaches the SOP home's real flow calls.
TEST_F(RoundTest, WithoutControlsTheFlowToolsAreTheRealOnes) {
  ctx.goal = "Save this as a reusable flow";
  // No controls are installed, so "x" reaches the real validation and is turned down for its
  // content.
  auto out = run({call("p", "present_flow", {{"flow", "x"}})});
  EXPECT_TRUE(content(out, "p").starts_with("REJECTED: flow failed validation.\n")) << content(out, "p");
  // Guards against a fallback that merely reports the tool as unavailable.
  EXPECT_EQ(content(out, "p").find("not available"), std::string::npos);
  ctx.goal = "[SOP_HANDOFF]\nSOP definition file (edit only this file): /nowhere/a.vrflow.json\n";
  // The padded path still matches the one in the goal, so the call passes the hand-off check and
  // is refused further on, by the rule about the SOP home folder.
  out = run({call("u", "update_sop_flow", {{"path", "  /nowhere/a.vrflow.json  "}, {"flow", "x"}})});
  EXPECT_EQ(content(out, "u"),
            "REJECTED: could not update SOP.\ncan only update SOPs in the SOP home folder\nKeep the "
            "same id and path; fix the VrFlow and call update_sop_flow again.");
  EXPECT_TRUE(events_named("flow-draft").empty());
}

// A saved SOP is rewritten only by the mission it was handed to, and only the file the
// hand-off names; every other call is refused before the file is touched.
TEST_F(RoundTest, UpdateSopFlowOnlyForTheHandedOffFile) {
  auto services = std::make_shared<ScriptedControls>();
  int updates = 0;
  // Counts the calls that get through and returns the path it was given, so a refusal can be told
  // apart from an update that failed.
  services->on.update_sop_flow = [&](const json& a) -> Result<std::string> {
    ++updates;
    return std::string(a["path"]);
  };
  deps.services = services;
  const std::string handoff = "[SOP_HANDOFF]\nSOP definition file (edit only this file): /sop/flows/a.vrflow.json\n";
  const std::string no_handoff =
      "REJECTED: update_sop_flow is for SOP handoff only. Only call it when the goal carries [SOP_HANDOFF], on the SOP "
      "definition file it names. To save a new reusable SOP the user asked for, call present_flow. Do not rewrite "
      "other SOPs.";
  const std::string other_file =
      "REJECTED: update_sop_flow may only patch the SOP definition file this handoff names: /sop/flows/a.vrflow.json. "
      "Call it with that path. Do not rewrite other SOPs.";
  struct Case {
    std::string name, goal, followup, path;
    // In the row that leads elsewhere, the dots resolve to /sop/a.vrflow.json, one folder above
    // the named file, so it is refused; "/sop/flows/./a.vrflow.json" with blanks around it
    // resolves to the named file and is accepted. The marker and the path line are both needed,
    // and either the goal or a follow-up text may carry them.
    std::optional<std::string> refusal;  // none: the update runs
  } cases[] = {
      {"no hand-off", "Tidy the notes", "", "/sop/flows/a.vrflow.json", no_handoff},
      {"a goal that asks for an SOP", "Save this as a reusable SOP", "", "/sop/flows/a.vrflow.json", no_handoff},
      {"a path line without the marker", "SOP definition file (edit only this file): /sop/flows/a.vrflow.json", "",
       "/sop/flows/a.vrflow.json", no_handoff},
      {"a marker without a file", "[SOP_HANDOFF] fix it", "", "/sop/flows/a.vrflow.json", no_handoff},
      {"another SOP", handoff, "", "/sop/flows/b.vrflow.json", other_file},
      {"a path that leads elsewhere", handoff, "", "/sop/flows/../flows/b/../../a.vrflow.json", other_file},
      {"no path", handoff, "", "", other_file},
      {"the handed-off file", handoff, "", "/sop/flows/a.vrflow.json", std::nullopt},
      {"the same file spelled otherwise", handoff, "", " /sop/flows/./a.vrflow.json ", std::nullopt},
      {"a follow-up hand-off", "Earlier goal", handoff, "/sop/flows/a.vrflow.json", std::nullopt},
  };
  for (const auto& c : cases) {
    ctx.goal = c.goal;
    ctx.followup_text = c.followup;
    // Comparing with the count before the call shows for each row whether the file update was
    // reached, since the reply alone would not prove it.
    const int before = updates;
    auto out = run({call("u", "update_sop_flow", {{"path", c.path}, {"flow", "x"}})});
    if (c.refusal) {
      EXPECT_EQ(content(out, "u"), *c.refusal) << c.name;
      EXPECT_EQ(updates, before) << c.name;
    } else {
      EXPECT_TRUE(content(out, "u").starts_with("Updated existing SOP at ")) << c.name << ": " << content(out, "u");
      EXPECT_EQ(updates, before + 1) << c.name;
    }
  }
  auto saved = messages();
  // Seven of the ten rows are refused, four for lacking a full hand-off and three for the path,
  // and each leaves one notice.
  EXPECT_EQ(std::count(saved.begin(), saved.end(),
                       std::pair<std::string, std::string>("system", "🚫 Blocked SOP update outside its handoff.")),
            7);
}

}  // namespace
}  // namespace varnel::dispatch::testing
