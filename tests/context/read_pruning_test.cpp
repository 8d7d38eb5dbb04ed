// Which read_file results are cut to a skeleton, decided from the conversation alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "context/read_pruning.hpp"
#include "support/conversation_json.hpp"
#include "tools/definitions.hpp"

using namespace varnel;
using namespace varnel::context;
using varnel::protocol::Conversation;
using varnel::testing::as_conversation;
using varnel::testing::message;

namespace {

// A pass over the conversation, its calls' traits as the built-in definitions give them.
std::size_t prune_read_file_results(Conversation& messages, const std::optional<std::string>& node_files_json,
                                    ReadScan& scan) {
  return context::prune_read_file_results(messages, node_files_json, scan, tools::definitions());
}
std::size_t prune_read_file_results(Conversation& messages, const std::optional<std::string>& node_files_json) {
  ReadScan scan;
  return prune_read_file_results(messages, node_files_json, scan);
}

// read_file's answer for a file of `lines`.
std::string read_answer(const std::string& path, const std::vector<std::string>& lines) {
  std::string out = "File: " + path + " (" + std::to_string(lines.size()) + " lines total)\nShowing lines 1-" +
                    std::to_string(lines.size()) + ":\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) out += fmt::format("{:>4} | {}\n", i + 1, lines[i]);
  return out;
}
// A small module's read, larger than any stub of it.
std::string module_read() {
  std::vector<std::string> lines{"def f():"};
  for (int i = 0; i < 20; ++i) lines.push_back("    total = total + 1  # one more step of the sum");
  return read_answer("m.py", lines);
}

// One assistant turn calling `tool` on `path`, answered with `content`.
void turn(json& m, const std::string& id, const std::string& tool, const std::string& path,
          const std::string& content = module_read()) {
  m.push_back({{"role", "assistant"},
               {"content", nullptr},
               {"tool_calls",
                {{{"id", id},
                  {"type", "function"},
                  {"function", {{"name", tool}, {"arguments", json{{"path", path}}.dump()}}}}}}});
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
       {{"read_file", "a.py"},
        {"read_file", "b.py"},
        {"read_file", "c.py"},
        {"read_file", "d.py"},
        {"read_file", "e.py"}},
       std::nullopt,
       {true, true, false, false, false}},
      {"a path read again counts from its latest read",
       {{"read_file", "a.py"},
        {"read_file", "b.py"},
        {"read_file", "a.py"},
        {"read_file", "c.py"},
        {"read_file", "d.py"}},
       std::nullopt,
       {false, true, false, false, false}},
      {"every result of a path read twice in a row goes with it",
       {{"read_file", "a.py"},
        {"read_file", "a.py"},
        {"read_file", "b.py"},
        {"read_file", "c.py"},
        {"read_file", "d.py"}},
       std::nullopt,
       {true, true, false, false, false}},
      {"a later edit makes a read recent",
       {{"read_file", "a.py"},
        {"read_file", "b.py"},
        {"read_file", "c.py"},
        {"read_file", "d.py"},
        {"edit_file", "a.py"}},
       std::nullopt,
       {false, true, false, false}},
      {"configuration files stay, unless front-end",
       {{"read_file", ".env"},
        {"read_file", "package.json"},
        {"read_file", "web/frontend/package.json"},
        {"read_file", "x.py"},
        {"read_file", "y.py"},
        {"read_file", "z.py"}},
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
    Conversation conversation = as_conversation(std::move(m));
    prune_read_file_results(conversation, c.node_files);
    m = conversation.to_json();
    ASSERT_EQ(reads.size(), c.pruned_reads.size()) << c.name;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      EXPECT_EQ(pruned(m, reads[i]), c.pruned_reads[i]) << c.name << " read " << i;
      EXPECT_EQ(m[reads[i]]["tool_call_id"], before[reads[i]]["tool_call_id"]) << c.name;
    }
    // A second pass finds nothing left to replace.
    const json once = m;
    EXPECT_EQ(prune_read_file_results(conversation, c.node_files), 0u) << c.name;
    EXPECT_EQ(conversation.to_json(), once) << c.name;
  }
}

// A mission's pruning reads on from its last pass; after any change it prunes what a pass
// over the whole conversation prunes.
TEST(ReadPruning, APassCarriedOverPrunesAsAWholePass) {
  const json anchor = {{"role", "user"}, {"content", "[ENVIRONMENT_ANCHOR] w"}};
  const auto is_anchor = [&](const json& m) { return m == anchor; };
  const std::vector<std::pair<const char*, std::function<void(Conversation&)>>> steps = {
      {"three reads",
       [](Conversation& c) {
         varnel::testing::edit_all_json(c, [](json& l) {
           for (const char* p : {"a.py", "b.py", "c.py"}) turn(l, std::string("r") + p, "read_file", p);
         });
       }},
      {"a fourth read",
       [](Conversation& c) { varnel::testing::edit_all_json(c, [](json& l) { turn(l, "r4", "read_file", "d.py"); }); }},
      {"anchor moved",
       [&](Conversation& c) {
         varnel::testing::erase_if_json(c, is_anchor);
         c.push_back(message(anchor));
       }},
      {"the reply edits a front-end file",
       [](Conversation& c) {
         json l = json::array();
         turn(l, "r5", "read_file", "src/App.tsx");
         turn(l, "w1", "edit_file", "src/App.tsx");
         for (auto& m : l) c.push_back(message(std::move(m)));
       }},
      {"then reads two more",
       [](Conversation& c) {
         json l = json::array();
         turn(l, "r6", "read_file", "e.py");
         turn(l, "r7", "read_file", "f.py");
         for (auto& m : l) c.push_back(message(std::move(m)));
       }},
      {"a pruned answer written back in full",
       [](Conversation& c) {
         varnel::testing::edit_json(c, 2, [](json& m) { m["content"] = "def f():\n    return 1\n"; });
       }},
      {"an early turn dropped",
       [](Conversation& c) {
         varnel::testing::erase_if_json(c, [](const json& m) {
           return m.value("tool_call_id", "") == "rb.py" ||
                  (m.contains("tool_calls") && m["tool_calls"][0]["id"] == "rb.py");
         });
       }},
      {"an id used again for another path",
       [](Conversation& c) {
         json l = json::array();
         turn(l, "rc.py", "read_file", "g.py");
         for (auto& m : l) c.push_back(message(std::move(m)));
       }},
      {"nothing new", [](Conversation&) {}},
      {"replaced whole",
       [](Conversation& c) {
         json l = json::array({{{"role", "system"}, {"content", "s"}}});
         for (const char* p : {"h.py", "i.py", "j.py", "k.py"}) turn(l, std::string("n") + p, "read_file", p);
         c = as_conversation(std::move(l));
       }},
  };
  Conversation c = as_conversation(json::array({{{"role", "system"}, {"content", "s"}}, anchor}));
  ReadScan scan;
  for (const auto& [name, change] : steps) {
    change(c);
    Conversation whole = as_conversation(c.to_json());
    const auto expected = prune_read_file_results(whole, std::nullopt);
    EXPECT_EQ(prune_read_file_results(c, std::nullopt, scan), expected) << name;
    EXPECT_EQ(c.to_json(), whole.to_json()) << name;
    EXPECT_EQ(prune_read_file_results(c, std::nullopt, scan), 0u) << name;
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

// A pruned read is never larger than the read; of a text file's read the file's own lines
// are judged (a heading kept with its number), and where its skeleton would be no
// smaller (nearly every line has a colon) the short form stands in.
TEST(ReadPruning, APrunedReadIsSmallerThanTheRead) {
  auto lines = [](const std::function<std::string(int)>& line) {
    std::vector<std::string> out;
    for (int i = 0; i < 80; ++i) out.push_back(line(i));
    return out;
  };
  struct Case {
    const char* path;
    std::vector<std::string> lines;
    const char* starts;  // the stub's first words
    const char* holds;   // a line it keeps, or ""
  } cases[] = {
      {"notes.txt", lines([](int i) { return fmt::format("Step {}: check the valve at 10:{:02}", i, i % 60); }),
       "[File content pruned to save context space. Path: 'notes.txt' (80 lines).", ""},
      {"guide.md",
       lines([](int i) { return i % 10 == 0 ? fmt::format("# Part {}", i / 10) : "plain words of the guide go here"; }),
       "[File content pruned to skeleton stub. Path: 'guide.md' (80 lines total).", "  11 | # Part 1\n"},
      {"data.json", lines([](int i) { return fmt::format("  \"key{}\": \"value {}\",", i, i); }),
       "[File content pruned to save context space. Path: 'data.json' (80 lines).", ""},
      {"run.log",
       lines([](int i) { return fmt::format("2026-12-19 10:00:{:02} INFO worker: job {} done", i % 60, i); }),
       "[File content pruned to save context space. Path: 'run.log' (80 lines).", ""},
      {"m.py", lines([](int i) { return i % 8 == 0 ? fmt::format("def f{}():", i) : "    return 1 + 2 + 3"; }),
       "[File content pruned to skeleton stub. Path: 'm.py' (80 lines total).", "   9 | def f8():\n"},
      {"t.csv", lines([](int i) { return fmt::format("{},alpha,beta,gamma", i); }),
       "[File content pruned to save context space. Path: 't.csv' (80 lines).", ""},
  };
  for (const auto& c : cases) {
    const std::string read = read_answer(c.path, c.lines);
    auto stub = pruned_read(c.path, read);
    ASSERT_TRUE(stub) << c.path;
    EXPECT_LT(stub->size(), read.size()) << c.path;
    EXPECT_TRUE(stub->starts_with(c.starts)) << c.path << "\n" << *stub;
    EXPECT_NE(stub->find(c.holds), std::string::npos) << c.path << "\n" << *stub;
  }
  // A read shorter than any stub stays, and a later pass leaves it too.
  EXPECT_EQ(pruned_read("a.rs", "let x = 1;\n"), std::nullopt);
  json m = json::array({{{"role", "system"}, {"content", "s"}}});
  for (const char* p : {"a.py", "b.py", "c.py", "d.py"}) turn(m, std::string("c") + p, "read_file", p, "x = 1\n");
  Conversation conversation = as_conversation(m);
  EXPECT_EQ(prune_read_file_results(conversation, std::nullopt), 0u);
  EXPECT_EQ(conversation.to_json(), m);
}

// A run-time tool (one no built-in definition knows) is read by its traits in the turn's
// table: its edit keeps a read recent as a built-in edit does.
TEST(ReadPruning, ARunTimeEditKeepsItsReadRecent) {
  protocol::ToolTable table;
  ASSERT_TRUE(table.add(*tools::builtin("read_file")));
  protocol::ToolEntry remote;
  remote.name = "remote_edit";
  remote.traits.kind = protocol::ToolKind::Runtime;
  remote.traits.mutates_files = true;
  ASSERT_TRUE(table.add(std::move(remote)));

  json m = json::array({{{"role", "system"}, {"content", "s"}}});
  std::vector<std::size_t> reads;
  int id = 0;
  for (const char* path : {"a.py", "b.py", "c.py", "d.py"}) {
    turn(m, "c" + std::to_string(id++), "read_file", path);
    reads.push_back(m.size() - 1);
  }
  turn(m, "c" + std::to_string(id), "remote_edit", "a.py");
  Conversation conversation = as_conversation(std::move(m));
  ReadScan scan;
  EXPECT_EQ(context::prune_read_file_results(conversation, std::nullopt, scan, table), 1u);
  const std::vector<bool> expected = {false, true, false, false};
  for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(pruned(conversation.to_json(), reads[i]), expected[i]) << i;
}
