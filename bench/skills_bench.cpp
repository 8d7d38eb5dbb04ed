// The skills block, rebuilt for every system prompt that asks for it: 200 skills rows,
// 50 SKILL.md folders in the workspace and 20 built-in skill files, no command snippets
// (each snippet costs one process start on top). Aim: under 5 ms per block.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/app_handle.hpp"
#include "skills/skill_context.hpp"
#include "store/database.hpp"
#include "store/db_state.hpp"

namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, since ofstream does not, and writes the bytes unchanged.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A throwaway tree with home, workspace and built-in skills. The process id in its name keeps
// simultaneous runs apart; root is declared before ws, which is derived from it.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("varnel-skills-bench-" + std::to_string(::getpid()));
  fs::path ws = root / "ws";
  std::unique_ptr<varnel::store::DbState> db;
  Fixture() {
    // The home variables move into the tree before the store is opened, so lookups that go by them
    // land here and not in the user's own folders.
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
    auto conn = varnel::store::init_database(root / "home" / ".varnel");
    if (!conn) throw std::runtime_error(conn.error());
    db = std::make_unique<varnel::store::DbState>(std::move(*conn));
    auto g = db->lock();
    (void)(*g)->execute("DELETE FROM skills");
    // The table was emptied just before, so exactly 200 rows remain. Tags repeat after 17: row 42
    // gets tag8, as does row 25.
    for (int i = 0; i < 200; ++i)
      (void)(*g)->execute("INSERT INTO skills (name, description, content, tags) VALUES (?1, ?2, ?3, ?4)",
                          {"skill-" + std::to_string(i), "Helps with topic " + std::to_string(i) + " and reports",
                           std::string(1500, 'c'), "tag" + std::to_string(i % 17)});
    // All fifty share the trigger "pack", a word the benchmark's request also contains.
    for (int i = 0; i < 50; ++i)
      put(ws / ".varnel" / "skills" / ("pack" + std::to_string(i)) / "SKILL.md",
          "---\nname: pack-" + std::to_string(i) + "\ndescription: Works on files of kind " + std::to_string(i) +
              "\ntriggers: kind" + std::to_string(i) + ", pack\n---\n" + std::string(2000, 'b'));
    // These go in a subfolder named for the platform, while the bundled directory set below is its
    // parent.
    for (int i = 0; i < 20; ++i)
      put(root / "builtin" / std::string(varnel::skills::builtin_platform_name()) /
              ("tool_" + std::to_string(i) + ".md"),
          "# Tool " + std::to_string(i) + "\n\nDoes thing " + std::to_string(i) + " for reports.\n" +
              std::string(3000, 't'));
    varnel::platform::set_bundled_skills_dir(root / "builtin");
  }
  // The store is released before its files are deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Fixture() {
    db.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_BuildSkillsContext(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the tree is built once, outside the timed loop.
  static Fixture f;
  const std::optional<std::string> ws = f.ws.string();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto block =
        varnel::skills::build_skills_context(std::nullopt, "write the weekly reports for topic 42 pack", ws, *f.db);
    // Keeps the last block's size, so the report shows how much text the time paid for.
    bytes = block.size();
    benchmark::DoNotOptimize(block);
  }
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildSkillsContext)->Unit(benchmark::kMillisecond);

}  // namespace
