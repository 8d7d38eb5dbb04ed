// Built-in tools through ToolRegistry::call_tool_for, as the agent calls them:
// search_files on a 20,000-file tree beside rg run directly on the same tree, a 500-line
// read_file window of a 5,000-line file, and a 20-hunk apply_patch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "tools/tool_registry.hpp"

namespace fs = std::filesystem;
using namespace varnel;

namespace {

constexpr int kTreeDirs = 200;
constexpr int kFilesPerDir = 100;  // 20,000 files
constexpr int kMatchEvery = 100;   // files holding the query: 200
constexpr const char* kQuery = "needle_marker";
constexpr int kReadLines = 5000;
constexpr int kPatchLines = 2000;
constexpr int kHunks = 20;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// A temp HOME set before anything opens the stores, and a workspace inside it; both go
// with the process.
struct Env {
  fs::path home, ws, tree, patch_file;
  std::string patch_original, patch_text;
  tools::ToolRegistry reg;
  const std::string task = "bench-task";

  Env() {
    std::string tmpl = (fs::temp_directory_path() / "varnel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    home = tmpl;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ws = home / "ws";
    tree = ws / "tree";
    make_tree();
    make_read_files();
    make_patch();
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }

  void make_tree() {
    for (int d = 0; d < kTreeDirs; ++d) {
      fs::path dir = tree / fmt::format("mod{}", d);
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        int id = d * kFilesPerDir + f;
        std::string body;
        for (int l = 0; l < 12; ++l) body += fmt::format("fn item_{}_{}(x: u32) -> u32 {{ x + {} }}\n", id, l, l);
        if (id % kMatchEvery == 0) body += fmt::format("// {} here\n", kQuery);
        put(dir / fmt::format("file{}.rs", f), body);
      }
    }
  }

  // Code-width lines, whose 500-line window goes past the inline limit and is spilled
  // to a file as the agent would see it, and short lines whose window stays inline.
  void make_read_files() {
    std::string wide, narrow;
    for (int i = 1; i <= kReadLines; ++i) {
      wide += fmt::format("    let value_{} = compute({}, &state);\n", i, i);
      narrow += fmt::format("v{}\n", i % 1000);
    }
    put(ws / "wide.txt", wide);
    put(ws / "narrow.txt", narrow);
  }

  // Unique lines so every hunk lands exactly once; hunks spread evenly over the file.
  void make_patch() {
    patch_file = ws / "patched.txt";
    auto line = [](int i) { return fmt::format("entry {} = old_value({});", i, i); };
    for (int i = 0; i < kPatchLines; ++i) patch_original += line(i) + "\n";
    patch_text = "*** Begin Patch\n*** Update File: patched.txt\n";
    const int step = kPatchLines / kHunks;
    for (int h = 0; h < kHunks; ++h) {
      int at = h * step + step / 2;
      patch_text += "@@\n";
      for (int c = at - 3; c < at; ++c) patch_text += fmt::format(" {}\n", line(c));
      patch_text += fmt::format("-{}\n", line(at));
      patch_text += fmt::format("+entry {} = new_value({});\n", at, at);
      for (int c = at + 1; c <= at + 3; ++c) patch_text += fmt::format(" {}\n", line(c));
    }
    patch_text += "*** End Patch\n";
  }

  tools::ToolResult call(std::string_view name, json args) const {
    return reg.call_tool_for(name, std::move(args), ws.string(), task);
  }
};

Env& env() {
  static Env e;
  return e;
}

void BM_SearchFiles(benchmark::State& state) {
  Env& e = env();
  for (auto _ : state) {
    auto r = e.call("search_files", {{"query", kQuery}, {"search_path", e.tree.string()}});
    if (!r || !r->starts_with("Found 200 matches")) {
      state.SkipWithError(r ? r->substr(0, 80).c_str() : r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SearchFiles)->Unit(benchmark::kMillisecond);

// The same search as the tool runs it, started by the shell.
void BM_RgDirectSystem(benchmark::State& state) {
  Env& e = env();
  const std::string cmd = fmt::format(
      "rg --line-number --max-count 50 --color never --fixed-strings -- {} '{}' >/dev/null", kQuery, e.tree.string());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("rg failed");
      break;
    }
}
BENCHMARK(BM_RgDirectSystem)->Unit(benchmark::kMillisecond);

// The same search through the platform process runner, output captured: rg's own cost
// plus the spawn and pipe path the tool shares.
void BM_RgDirectRunner(benchmark::State& state) {
  Env& e = env();
  auto cmd = platform::Command::program({"rg", "--line-number", "--max-count", "50", "--color", "never",
                                         "--fixed-strings", "--", kQuery, e.tree.string()});
  for (auto _ : state) {
    auto r = platform::run_process(cmd);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->stdout_text);
  }
}
BENCHMARK(BM_RgDirectRunner)->Unit(benchmark::kMillisecond);

void BM_ReadFileWindow(benchmark::State& state) {
  Env& e = env();
  const json args = {{"path", state.range(0) ? "wide.txt" : "narrow.txt"}, {"start_line", 2001}, {"end_line", 2500}};
  for (auto _ : state) {
    auto r = e.call("read_file", args);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadFileWindow)->ArgName("wide")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_ApplyPatch20Hunks(benchmark::State& state) {
  Env& e = env();
  const json args = {{"patch", e.patch_text}};
  for (auto _ : state) {
    state.PauseTiming();
    put(e.patch_file, e.patch_original);
    // The writing tools refuse a file not read since its last change.
    if (!e.call("read_file", {{"path", "patched.txt"}, {"start_line", 1}, {"end_line", 1}})) std::abort();
    state.ResumeTiming();
    auto r = e.call("apply_patch", args);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ApplyPatch20Hunks)->Unit(benchmark::kMicrosecond);

}  // namespace
