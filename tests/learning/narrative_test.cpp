/*
 * Checks how a model's reply is turned into changes on retrospective nodes, and how the request
 * for that reply is put together. A reply is parsed into patches, which are then applied to nodes
 * by id; the tests look at the number applied and at the resulting fields. The digest tests feed
 * recorded operations, plan rows and a tool table in and compare the exact text, limits included.
 * The last test covers removing user names and passwords from URLs inside log text.
 */
#include <gtest/gtest.h>

#include "learning/enrichment.hpp"
#include "tools/definitions.hpp"

using namespace varnel;
using namespace varnel::learning;
using store::RetrospectiveNode;

namespace {

// Every node starts with the same status and description, so a test can see both what a patch
// changed and what it left alone.
std::vector<RetrospectiveNode> three_nodes() {
  std::vector<RetrospectiveNode> out;
  for (const char* id : {"r_root", "r_outcome", "r_plan_a"}) {
    RetrospectiveNode n;
    n.id = id;
    n.status = "pending";
    n.description = "builder text";
    out.push_back(n);
  }
  return out;
}

}  // namespace

// The expected number counts patches, not nodes: seven patches over three nodes give 7, and the
// five objects the prompt asks for are not enforced as a limit. A reply with two arrays applies
// nothing instead of picking one, ids are case-sensitive, and a patch whose texts are blank or of
// the wrong type does not count.
TEST(NarrativePatches, ReplyShapes) {
  struct Case {
    const char* name;
    std::string reply;
    std::size_t applied;
  } cases[] = {
      {"fenced with prose", "Sure!\n```json\n[{\"node_id\":\"r_root\",\"lesson\":\"L\"}]\n```\nDone.", 1},
      {"closing bracket first", "] nothing [", 0},
      {"two arrays", "[{\"node_id\":\"r_root\",\"lesson\":\"a\"}] and [{\"node_id\":\"r_outcome\",\"lesson\":\"b\"}]",
       0},
      {"not json", "[oops]", 0},
      {"unknown and case-differing ids", R"([{"node_id":"R_ROOT","lesson":"x"},{"node_id":"r_nope","lesson":"y"}])", 0},
      {"blank texts and wrong types", R"([{"node_id":"r_root","lesson":"   ","rationale":7}, 3, {"lesson":"no id"}])",
       0},
      {"seven patches", R"([{"node_id":"r_root","lesson":"1"},{"node_id":"r_root","lesson":"2"},
        {"node_id":"r_outcome","lesson":"3"},{"node_id":"r_plan_a","lesson":"4"},{"node_id":"r_root","rationale":"5"},
        {"node_id":"r_outcome","description":"6"},{"node_id":"r_plan_a","description":"7"}])",
       7},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no patch carries over into the next one.
    auto nodes = three_nodes();
    EXPECT_EQ(apply_narrative_patches(nodes, parse_narrative_patches(c.reply)), c.applied) << c.name;
  }
}

TEST(NarrativePatches, LaterPatchWinsFieldByFieldAndStatusStays) {
  auto nodes = three_nodes();
  auto patches = parse_narrative_patches(
      R"([{"node_id":"r_root","description":" first ","rationale":"kept","status":"completed"},
          {"node_id":"r_root","description":"second","lesson":"  Remember the tests.  "}])");
  // Both patches hit r_root. The second replaces the description but has no rationale, so "kept"
  // survives; its lesson is trimmed and stored in result. The "completed" status sent by the model
  // is ignored.
  ASSERT_EQ(apply_narrative_patches(nodes, patches), 2u);
  EXPECT_EQ(nodes[0].description, "second");
  EXPECT_EQ(nodes[0].rationale, "kept");
  EXPECT_EQ(nodes[0].result, "Remember the tests.");
  EXPECT_EQ(nodes[0].status, "pending");
  EXPECT_EQ(nodes[1].description, "builder text");
}

TEST(NarrativePrompt, DigestAndLines) {
  // The two reads count as recon, the shell command and the edit as changes. Key files are sorted
  // and listed once, so b.rs appears a single time, and "make" stands in for the shell call, which
  // has no path.
  std::vector<RecordedOperation> ops = {{"read_file", "b.rs", std::nullopt, "t"},
                                        {"run_shell", std::nullopt, R"({"command":"make"})", "t"},
                                        {"edit_file", "a.rs", std::nullopt, "t"},
                                        {"read_file", "b.rs", std::nullopt, "t"}};
  std::vector<TaskNodeRecord> rows(8);
  // Row 1 is a choice and is left out of the planned steps. Of the seven remaining rows only six
  // are listed, so S7 is missing from the expected text, just as the outcome is cut from 900
  // characters to 800.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].label = "S" + std::to_string(i);
    rows[i].node_type = i == 1 ? "choice" : "execution";
  }
  EXPECT_EQ(
      mission_digest("G", 3, std::string(900, 'o'), ops, rows, tools::definitions()),
      "Goal: G\nTurns: 3\nRecon ops: 2\nChange ops: 2\nKey files (sample): a.rs, b.rs, make\nPlanned steps: S0; S2; "
      "S3; S4; S5; S6\nOutcome excerpt: " +
          std::string(800, 'o'));
  // Empty input keeps every line of the digest; only the planned steps get a placeholder.
  EXPECT_EQ(mission_digest("G", 1, "", {}, {}, tools::definitions()),
            "Goal: G\nTurns: 1\nRecon ops: 0\nChange ops: 0\nKey files (sample): \nPlanned steps: (none — ad-hoc "
            "execution)\nOutcome excerpt: ");
  const std::string p = narrative_prompt("D", "r_root, r_outcome", "English");
  EXPECT_TRUE(
      p.starts_with("You are a senior engineer teaching a junior developer after a coding mission.\n\nMission "
                    "digest:\nD\n\nRewrite the LEARNING narrative for these retrospective node ids (use ONLY ids "
                    "from this list):\nr_root, r_outcome\n\n"));
  EXPECT_TRUE(
      p.ends_with("- Output English.\n- Return ONLY a JSON array, max 5 objects:\n[{\"node_id\":\"r_root\","
                  "\"description\":\"...\",\"rationale\":\"...\",\"lesson\":\"one sentence takeaway\"}]\n"));
}

// The digest counts calls by what the table it is handed says of them, a run-time
// entry's traits too.
TEST(NarrativePrompt, DigestReadsTheTableItIsHanded) {
  protocol::ToolTable turn(tools::definitions_shared());
  protocol::ToolEntry render;
  render.name = "rt_render";
  render.traits.kind = protocol::ToolKind::Runtime;
  render.traits.retrospective = protocol::Retrospective::Change;
  render.handler = [](const protocol::ToolCall&, const protocol::ToolContext&) {
    return protocol::ToolOutcome::success("");
  };
  ASSERT_TRUE(turn.add(std::move(render)));
  const std::vector<RecordedOperation> ops = {{"rt_render", "out.png", std::nullopt, "t"},
                                              {"read_file", "b.rs", std::nullopt, "t"}};
  EXPECT_TRUE(
      mission_digest("G", 1, "", ops, {}, turn).starts_with("Goal: G\nTurns: 1\nRecon ops: 1\nChange ops: 1\n"));
  // With the plain definitions rt_render is an unknown name and counts as neither kind, so the
  // same operations give no change.
  EXPECT_TRUE(mission_digest("G", 1, "", ops, {}, tools::definitions())
                  .starts_with("Goal: G\nTurns: 1\nRecon ops: 1\nChange ops: 0\n"));
}

// Only what stands before an "@" in the host part goes. The "@" in the path /p@q stays, and so
// does the mail address, which has no scheme in front of it.
TEST(NarrativeLog, UrlUserinfoLeftOut) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"LLM API error 404 POST http://user:pw@127.0.0.1:9/v1/x: no",
       "LLM API error 404 POST http://127.0.0.1:9/v1/x: no"},
      {"a https://h.example/p@q and ftp://u@h", "a https://h.example/p@q and ftp://h"},
      {"mail me@x.io, see http://h/", "mail me@x.io, see http://h/"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_url_userinfo(c.text), c.want) << c.text;
}
