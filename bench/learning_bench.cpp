// The retrospective synthesis at a mission's end, on a real chats.db: a task with 2,000
// recorded operations (reads, edits, writes, shell runs and node completions over 400
// files) and a task tree of 300 nodes (plan steps naming files, and choices). It runs
// inside the mission's own task, so it should stay well under 50 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "learning/operations.hpp"
#include "learning/retrospective.hpp"
#include "learning/tree_builder.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"
#include "store/retrospective_store.hpp"
#include "tools/definitions.hpp"

namespace fs = std::filesystem;
using namespace varnel;

namespace {

// Operations cycle through 6 tools and 400 files, and complete_node names a node by its index
// modulo kTreeNodes, so each node id in the log matches a row of the tree, n0 to n299.
constexpr int kOperations = 2000;
constexpr int kTreeNodes = 300;

// Both benchmarks hold one as a function static, so each has its own directory and database, and
// neither sees rows the other stores.
struct Fixture {
  fs::path dir;
  std::unique_ptr<store::DbState> db;
};

Fixture make_fixture() {
  // mkdtemp replaces the trailing Xs in place, so it needs a writable buffer, and the path may be
  // copied into the Fixture only after the call.
  std::string tmpl = (fs::temp_directory_path() / "varnel-learning-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  Fixture f{tmpl, nullptr};
  auto conn = store::init_database(f.dir);
  if (!conn) std::abort();
  f.db = std::make_unique<store::DbState>(std::move(*conn));
  fs::create_directories(f.dir / "ws");
  // c refers into the state that g guards, so g must outlive each insert below. It lets go as the
  // function returns, before a benchmark uses the database. The DbState sits on the heap, so
  // moving the Fixture leaves the locked object where it is.
  auto g = f.db->lock();
  auto& c = g->conn();
  (void)c.execute_batch("BEGIN");
  (void)c.execute("INSERT INTO conversations (id, title) VALUES ('c1', 'bench')");
  (void)c.execute(
      "INSERT INTO tasks (id, conversation_id, goal, status, workspace_dir) VALUES ('t1', 'c1', ?1, "
      "'idle', ?2)",
      {std::string("Refactor the storage layer and its callers"), (f.dir / "ws").string()});
  const char* tools[] = {"read_file", "edit_file", "write_file", "run_shell", "grep", "complete_node"};
  // 6 and 400 share the factor 2, so a file always meets the same half of the tools. File 0 comes
  // up at i = 0, 400 and 800, with read_file, grep and write_file, while odd files get edit_file
  // and the two tools whose arguments hold no path.
  for (int i = 0; i < kOperations; ++i) {
    std::string tool = tools[i % 6];
    std::string file = "src/module" + std::to_string(i % 400) + "/file" + std::to_string(i % 400) + ".cpp";
    std::string args = tool == "run_shell"       ? R"({"command":"make test"})"
                       : tool == "complete_node" ? R"({"node_id":"n)" + std::to_string(i % kTreeNodes) + "\"}"
                                                 : R"({"path":")" + file + "\"}";
    (void)c.execute("INSERT INTO operation_log (task_id, tool_name, file_path, args_json) VALUES ('t1', ?1, ?2, ?3)",
                    {tool, tool == "edit_file" || tool == "write_file" ? file : std::string(), args});
  }
  // Node i names module i, in the same path form as the log, so the tree's files are the first 300
  // of the log's 400.
  for (int i = 0; i < kTreeNodes; ++i) {
    // Every tenth node is a choice, 30 in all, and only these have a chosen_option; the other 270
    // store NULL there.
    const bool choice = i % 10 == 0;
    std::string n = std::to_string(i);
    (void)c.execute(
        "INSERT INTO task_nodes (id, task_id, label, description, node_type, status, files_json, chosen_option, "
        "sequence) VALUES (?1, 't1', ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {"n" + n, fmt::format("Update src/module{0}/file{0}.cpp and its tests", n),
         fmt::format("Keep the API of file{0}.cpp stable; see docs/module{0}.md", n),
         std::string(choice ? "choice" : "execution"), std::string(i % 3 == 0 ? "completed" : "pending"),
         fmt::format(R"(["src/module{0}/file{0}.cpp"])", n),
         choice ? store::Value(std::string("option A")) : store::Value(store::Null{}), std::int64_t{i}});
  }
  (void)c.execute_batch("COMMIT");
  return f;
}

void BM_SynthesizeRetrospective(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count. The
  // static keeps the inserts to one run, and they finish before the timed loop starts.
  static Fixture f = make_fixture();
  const std::string ws = (f.dir / "ws").string();
  std::size_t nodes = 0;
  for (auto _ : state)
    nodes = learning::synthesize_retrospective(*f.db, nullptr, "t1", ws, "Refactor the storage layer and its callers",
                                               40, "Done.", false, tools::definitions_shared());
  // The count from the last iteration, since each one overwrites it.
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_SynthesizeRetrospective)->Unit(benchmark::kMillisecond);

// The tree builder alone, on the same operations and rows as read once.
void BM_BuildRetrospectiveTree(benchmark::State& state) {
  static Fixture f = make_fixture();
  learning::RetrospectiveInput in;
  in.task_id = "t1";
  in.goal = "Refactor the storage layer and its callers";
  in.workspace = (f.dir / "ws").string();
  in.turns = 40;
  in.summary = "Done.";
  // Rows and operations are loaded here, ahead of the loop, so that no database read is timed.
  in.operations = store::load_operation_log(*f.db, "t1", learning::kOperationArgMembers);
  in.task_rows = store::load_task_tree_rows(*f.db, "t1");
  in.tools = tools::definitions_shared();
  for (auto _ : state) benchmark::DoNotOptimize(learning::build_retrospective_tree(in));
}
BENCHMARK(BM_BuildRetrospectiveTree)->Unit(benchmark::kMillisecond);

}  // namespace
