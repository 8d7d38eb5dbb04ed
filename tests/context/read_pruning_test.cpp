// Which read_file results are cut to a skeleton, decided from the conversation alone.
#include <gtest/gtest.h>

#include "context/read_pruning.hpp"

using namespace varnel;
using namespace varnel::context;

namespace {

// One assistant turn calling `tool` on `path`, answered with `content`.
void turn(json& m, const std::string& id, const std::string& tool, const std::string& path,
          const std::string& content = "def f():\n    return 1\n") {
  m.push_back({{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls",
                {{{"id", id}, {"type", "function"}, {"function", {{"name", tool}, {"arguments", json{{"path", path}}.dump()}}}}}}});
  m.push_back({{"role", "tool"}, {"tool_call_id", id}, {"name", tool}, {"content", content}});
}
bool pruned(const json& m, std::size_t i) { return m[i]["content"].get<std::string>().starts_with(kPrunedMarker); }

}  // namespace

TEST(ReadPruning, KeepsWhatIsStillInUse) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> calls;  // tool, path
    std::optional<std::string> node_files;
    std::vector<bool> pruned_reads;  // per read_file result, in order
  };
  const std::vector<Case> cases = {
      {"five reads: the oldest two go",
       {{"read_file", "a.py"}, {"read_file", "b.py"}, {"read_file", "c.py"}, {"read_file", "d.py"}, {"read_file", "e.py"}},
       std::nullopt,
       {true, true, false, false, false}},
      {"a path read again counts from its latest read",
       {{"read_file", "a.py"}, {"read_file", "b.py"}, {"read_file", "a.py"}, {"read_file", "c.py"}, {"read_file", "d.py"}},
       std::nullopt,
       {false, true, false, false, false}},
      {"every result of a path read twice in a row goes with it",
       {{"read_file", "a.py"}, {"read_file", "a.py"}, {"read_file", "b.py"}, {"read_file", "c.py"}, {"read_file", "d.py"}},
       std::nullopt,
       {true, true, false, false, false}},
      {"a later edit makes a read recent",
       {{"read_file", "a.py"}, {"read_file", "b.py"}, {"read_file", "c.py"}, {"read_file", "d.py"}, {"edit_file", "a.py"}},
       std::nullopt,
       {false, true, false, false}},
      {"configuration files stay, unless front-end",
       {{"read_file", ".env"}, {"read_file", "package.json"}, {"read_file", "web/frontend/package.json"},
        {"read_file", "x.py"}, {"read_file", "y.py"}, {"read_file", "z.py"}},
       std::nullopt,
       {false, false, true, false, false, false}},
      {"a recent front-end file goes",
       {{"read_file", "src/App.tsx"}, {"read_file", "a.py"}},
       std::nullopt,
       {true, false}},
      {"a front-end file edited by the latest turn stays",
       {{"read_file", "src/App.tsx"}, {"edit_file", "src/App.tsx"}},
       std::nullopt,
       {false}},
      {"the current node's files stay however old",
       {{"read_file", "old.py"}, {"read_file", "b.py"}, {"read_file", "c.py"}, {"read_file", "d.py"}},
       R"(["old.py"])",
       {false, false, false, false}},
      {"unparseable node files are ignored",
       {{"read_file", "old.py"}, {"read_file", "b.py"}, {"read_file", "c.py"}, {"read_file", "d.py"}},
       "not json",
       {true, false, false, false}},
  };
  for (const auto& c : cases) {
    json m = json::array({{{"role", "system"}, {"content", "s"}}});
    std::vector<std::size_t> reads;
    int id = 0;
    for (const auto& [tool, path] : c.calls) {
      turn(m, "c" + std::to_string(id++), tool, path);
      if (tool == "read_file") reads.push_back(m.size() - 1);
    }
    const json before = m;
    Conversation conversation(std::move(m));
    prune_read_file_results(conversation, c.node_files);
    m = conversation.list();
    ASSERT_EQ(reads.size(), c.pruned_reads.size()) << c.name;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(pruned(m, reads[i]), c.pruned_reads[i]) << c.name << " read " << i;
      EXPECT_EQ(m[reads[i]]["tool_call_id"], before[reads[i]]["tool_call_id"]) << c.name;
    }
    // A second pass finds nothing left to replace.
    const json once = m;
    EXPECT_EQ(prune_read_file_results(conversation, c.node_files), 0u) << c.name;
    EXPECT_EQ(conversation.list(), once) << c.name;
  }
}

TEST(ReadPruning, SkeletonForms) {
  EXPECT_EQ(file_skeleton_stub("m.py", "import os\nx = 1\ndef run():\n    pass\n"),
            "[File content pruned to skeleton stub. Path: 'm.py' (4 lines total). Use read_file to view full "
            "details.]\n```py\nimport os\ndef run():\n```");
  EXPECT_EQ(file_skeleton_stub("a.rs", "let x = 1;\n"),
            "[File content pruned to save context space. Path: 'a.rs' (1 lines). Use read_file to view it again if "
            "needed.]");
}
