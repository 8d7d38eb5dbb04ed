/*
 * Runs a project's own tools to learn whether a workspace still compiles, and turns each run into
 * a CheckOutcome. The quick check goes by the changed file's extension, while the full check tries
 * Cargo.toml, package.json and go.mod in that order and compiles the changed Python files when it
 * finds none of them. Both hold the workspace's command lock while a tool runs: the quick path
 * takes it inside quick_run, the full path at the top of verify_sandbox, so full_run expects it to
 * be held already. The remaining functions work on text: they shorten and save a build log, or
 * look for phrases in a message.
 */
#include "sandbox/verification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "sandbox/sandbox_branch.hpp"
#include "sandbox/text_match.hpp"
#include "sandbox/workspace_lock.hpp"
#include "core/json_depth.hpp"
#include "platform/regular_file.hpp"
#include "platform/workspace_files.hpp"

namespace varnel::sandbox {
namespace fs = std::filesystem;
using detail::combined_output;
using detail::run_tool;

namespace {

void say(std::string_view text) { log::err_line(fmt::format("[VR-Sandbox] {}", text)); }

// A FIFO, device or socket at the name is no project file: the project's tool would wait
// on it or read it without end.
bool marker(std::string_view workspace, std::string_view name) {
  const fs::path p = fs::path(std::string(workspace)) / std::string(name);
  std::error_code ec;
  // The name itself is looked up without following links, so a link whose target is missing still
  // counts as present. The second lookup follows the link, which refuses a link that leads to a
  // FIFO, device or socket.
  if (fs::symlink_status(p, ec).type() == fs::file_type::not_found || ec) return false;
  const auto type = fs::status(p, ec).type();
  return type != fs::file_type::fifo && type != fs::file_type::character && type != fs::file_type::block &&
         type != fs::file_type::socket;
}

// A package.json past this is no manifest a project keeps by hand.
constexpr std::size_t kPackageJsonCap = std::size_t{4} << 20;

// The limit counts characters, not bytes, and applies after trimming: a failure of 2600 characters
// keeps its first 2500 and gains the truncation mark.
std::string cut_quick_failure(std::string_view text) {
  auto t = utf8::trim(text);
  if (utf8::count(t) > 2500) return std::string(utf8::take(t, 2500)) + "…\n[truncated]";
  return std::string(t);
}

// The project's own TypeScript compiler; npx then runs it and never fetches one.
bool has_local_tsc(std::string_view workspace) { return marker(workspace, "node_modules/.bin/tsc"); }

// Takes the command lock itself and keeps it until the result is built, so a caller must not hold
// it already. On success the tool's output is dropped and the fixed ok_text returned; on failure
// the caller chooses between stderr alone and the combined output, cut to size either way.
CheckOutcome quick_run(std::string_view workspace, const SandboxOptions& o, std::string program,
                       std::vector<std::string> args, std::string_view start_text, std::string_view ok_text,
                       bool stderr_only, detail::Env env = {}) {
  auto lock = workspace_command_locks().acquire(workspace, platform::current_token());
  if (!lock) return {false, fmt::format("{}: cancelled", start_text)};
  auto r = run_tool(std::move(program), std::move(args), workspace, o.build_limit, std::move(env));
  if (!r) return {false, fmt::format("{}: {}", start_text, r.error())};
  if (!r->status.success())
    return {false, cut_quick_failure(stderr_only ? utf8::lossy(r->stderr_text) : combined_output(*r))};
  return {true, std::string(ok_text)};
}

// Takes no lock, because verify_sandbox already holds it and the lock is not re-entrant: asking
// again here would wait forever. Unlike quick_run it returns the whole output, on success as well
// as on failure.
CheckOutcome full_run(std::string_view workspace, const SandboxOptions& o, std::string program,
                      std::vector<std::string> args, std::string_view start_text, std::string_view fail_text) {
  auto r = run_tool(std::move(program), std::move(args), workspace, o.build_limit);
  if (!r) return {false, fmt::format("{}: {}", start_text, r.error())};
  auto out = combined_output(*r);
  if (!r->status.success()) return {false, fmt::format("{}:\n{}", fail_text, out)};
  return {true, std::move(out)};
}

// Picks the strongest npm check the project offers: its own build script, then a type check with
// its local compiler, then a dry-run install. verify_sandbox runs this choice and
// verification_command prints it, so both stay in step.
std::vector<std::string> npm_arguments(std::string_view workspace) {
  auto read = platform::read_regular_file(fs::path(std::string(workspace)) / "package.json", kPackageJsonCap);
  // A manifest that can't be read becomes an empty string, which parses to a discarded value
  // instead of throwing. The choice then falls through to the TypeScript test.
  auto pkg = parse_json(read && *read ? **read : std::string(), false);
  if (!pkg.is_discarded() && pkg.is_object() && pkg.contains("scripts") && pkg["scripts"].is_object() &&
      pkg["scripts"].contains("build"))
    return {"run", "build"};
  // The bare "--" ends npm's own options, so --noEmit reaches tsc.
  if (marker(workspace, "tsconfig.json") && has_local_tsc(workspace)) return {"exec", "--", "tsc", "--noEmit"};
  return {"install", "--dry-run"};
}

// A file named just ".py" has no stem and is not counted.
bool ends_py(std::string_view p) { return p.size() > 3 && p.ends_with(".py"); }

// Names from `git ... -z` output: NUL-separated, never quoted.
std::vector<std::string> nul_fields(std::string_view bytes) {
  std::vector<std::string> out;
  for (auto piece : text::split_pieces(bytes, std::string_view("\0", 1)))
    if (!piece.empty()) out.emplace_back(piece);
  return out;
}

// Gathers names from two sources: the diff against the branch the sandbox started from, and git
// status, which adds files git does not track yet. Either source may fail without stopping the
// other, so the list can come from one alone.
std::vector<std::string> changed_python_files(std::string_view workspace, const SandboxOptions& o) {
  std::vector<std::string> paths;
  auto state = read_sandbox_state(workspace);
  if (state && check_state_branch(workspace, state->original_branch, o)) {
    // The branch name stands between --end-of-options and "--", so git reads it as a revision even
    // if it starts with a dash or matches a file name.
    auto diff = detail::run_git({"diff", "--name-only", "-z", "--end-of-options", state->original_branch, "--"},
                                workspace, o.git_limit);
    if (diff)
      for (auto& p : nul_fields(diff->stdout_text))
        if (ends_py(p)) paths.push_back(std::move(p));
  }
  if (auto status = detail::run_git({"status", "--porcelain", "-z"}, workspace, o.git_limit)) {
    auto fields = nul_fields(status->stdout_text);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Each entry is two status letters, a space and the path, so " M a.py" gives "a.py" from
      // offset 3. The reference is bound before the index moves on, so it still names the new path
      // after a rename. Without that extra step, the old name "older.py" would be read as an entry
      // of its own and yield "er.py".
      const auto& f = fields[i];
      if (f.size() <= 3) continue;
      // A rename or copy entry is followed by the name it came from.
      if (f[0] == 'R' || f[0] == 'C' || f[1] == 'R' || f[1] == 'C') ++i;
      auto path = f.substr(3);
      if (ends_py(path)) paths.push_back(std::move(path));
    }
  }
  // A file changed both in a commit and in the working tree appears in both sources. Sorting puts
  // the equal names side by side, which std::unique needs to remove them.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // A file the sandbox deleted has nothing left to compile.
  std::erase_if(paths, [&](const std::string& p) {
    std::error_code ec;
    return !fs::is_regular_file(fs::path(std::string(workspace)) / p, ec);
  });
  return paths;
}

// Compiles each file in memory without running it or writing byte code. Reading bytes rather than
// text lets Python honour a file's own encoding line. An error is reported and the loop goes on,
// so one run lists every broken file before it exits with 1.
constexpr std::string_view kCompileScript =
    "import sys\n"
    "bad = 0\n"
    "for p in sys.argv[1:]:\n"
    "    try:\n"
    "        with open(p, 'rb') as f:\n"
    "            compile(f.read(), p, 'exec', dont_inherit=True)\n"
    "    except Exception as e:\n"
    "        bad = 1\n"
    "        sys.stderr.write('%s: %s\\n' % (p, e))\n"
    "sys.exit(bad)\n";

}  // namespace

// Rust and TypeScript files set off a check of the whole project, because one file can break
// others; a Python file is compiled alone. A missing marker file or local compiler gives nullopt,
// which is not a failure.
std::optional<CheckOutcome> sandbox_quick_check(std::string_view workspace, std::string_view file_path,
                                                const SandboxOptions& opts) {
  // The lower-case copy serves only the extension tests, so "Main.RS" counts as Rust. The path
  // handed to a tool keeps its original spelling.
  const auto lower = ascii_lower(file_path);
  if (lower.size() < 3) return std::nullopt;
  if (lower.ends_with(".rs")) {
    if (!marker(workspace, "Cargo.toml")) return std::nullopt;
    say("⚡ Quick check: cargo check -q");
    return quick_run(workspace, opts, "cargo", {"check", "-q", "--all-targets"}, "Failed to run cargo check",
                     "cargo check -q: ok", false);
  }
  if (lower.ends_with(".ts") || lower.ends_with(".tsx") || lower.ends_with(".js") || lower.ends_with(".jsx")) {
    if (!marker(workspace, "tsconfig.json")) return std::nullopt;
    if (!has_local_tsc(workspace)) {
      say("⚡ Quick check skipped: the project has no TypeScript compiler in node_modules/.bin");
      return std::nullopt;
    }
    say("⚡ Quick check: tsc --noEmit");
    return quick_run(workspace, opts, "npx", {"--no-install", "tsc", "--noEmit", "--pretty", "false"},
                     "Failed to run tsc", "tsc --noEmit: ok", false);
  }
  if (lower.ends_with(".py")) {
    fs::path p{std::string(file_path)};
    auto file = p.is_absolute() ? std::string(file_path) : utf8::lossy((fs::path(std::string(workspace)) / p).string());
    say("⚡ Quick check: python -m py_compile");
    // Byte code goes to a cache outside the workspace, so no __pycache__ lands in a commit.
    detail::Env env{{"PYTHONPYCACHEPREFIX", (fs::temp_directory_path() / "varnel-pycache").string()}};
    return quick_run(workspace, opts, "python3", {"-m", "py_compile", file}, "Failed to run py_compile",
                     "py_compile: ok", true, std::move(env));
  }
  return std::nullopt;
}

std::optional<std::string> verification_command(std::string_view workspace) {
  if (marker(workspace, "Cargo.toml")) return "cargo check --all-targets";
  if (marker(workspace, "package.json")) {
    std::string line = "npm";
    for (const auto& a : npm_arguments(workspace)) line += " " + a;
    return line;
  }
  if (marker(workspace, "go.mod")) return "go build ./...";
  return std::nullopt;
}

// The lock is taken before the markers are read and held to the end, so the choice of tool, the
// git queries and the run itself form one turn in the queue. The first marker found decides, and
// later ones are not checked as well.
CheckOutcome verify_sandbox(std::string_view workspace, const SandboxOptions& opts) {
  auto lock = workspace_command_locks().acquire(workspace, platform::current_token());
  if (!lock) return {false, "Verification cancelled"};
  if (marker(workspace, "Cargo.toml")) {
    say("🔍 Verifying Rust project: cargo check...");
    return full_run(workspace, opts, "cargo", {"check", "--all-targets"}, "Failed to execute cargo check",
                    "Cargo check failed");
  }
  if (marker(workspace, "package.json")) {
    auto args = npm_arguments(workspace);
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    say(fmt::format("🔍 Verifying Node project: npm {}...", joined));
    return full_run(workspace, opts, "npm", std::move(args), "Failed to execute npm command",
                    "npm build/test check failed");
  }
  if (marker(workspace, "go.mod")) {
    say("🔍 Verifying Go project: go build ./...");
    return full_run(workspace, opts, "go", {"build", "./..."}, "Failed to execute go build", "Go build failed");
  }
  // With no marker and no changed Python file the result is a pass, so a project of another kind
  // is not held back.
  auto files = changed_python_files(workspace, opts);
  if (files.empty()) return {true, "No project build system detected. Verification skipped."};
  say(fmt::format("🔍 Verifying {} modified/added Python files...", files.size()));
  // With -c, Python puts "-c" in sys.argv[0], so the file names start at index 1, where the
  // script's loop begins.
  std::vector<std::string> args{"-c", std::string(kCompileScript)};
  args.insert(args.end(), files.begin(), files.end());
  return full_run(workspace, opts, "python3", std::move(args), "Failed to execute python compiler check",
                  "Python compilation failed");
}

// Output of up to 4000 bytes comes back whole and nothing is written. Longer output is saved under
// a name built from the task and attempt, with slashes replaced so that task "a/b", attempt 2,
// gives build_error_a-b_2.log in the logs folder itself. A failed write only prints a warning.
BuildLogExcerpt save_build_log(std::string_view output, std::string_view workspace, std::string_view task_id,
                               std::uint32_t attempt) {
  if (output.size() <= 4000) return {std::string(output), false, std::nullopt};
  std::string name = fmt::format("build_error_{}_{}.log", text::replace_all(task_id, "/", "-"), attempt);
  auto full = fs::path(std::string(workspace)) / ".varnel" / "logs" / name;
  if (!platform::write_workspace_file(std::string(workspace), ".varnel/logs/" + name, output))
    say(fmt::format("⚠️ Warning: Failed to write full compilation log to {}", full.string()));
  const auto chars = utf8::count(output);
  // The size test above counts bytes, but the excerpt counts characters. For 5000 ASCII characters
  // the head is 1500, the tail starts at 3500 and 2000 are left out. For 2000 three-byte
  // characters the tail starts at 1500 and nothing is left out.
  const auto left_out = chars > 3000 ? chars - 3000 : 0;
  auto head = utf8::take(output, 1500);
  // A short multi-byte text: the tail starts where the head ends, never inside it.
  auto tail = utf8::skip(output, std::max<std::size_t>(1500, chars > 1500 ? chars - 1500 : 0));
  std::string excerpt =
      fmt::format("{}\n\n... [{} characters truncated for token efficiency] ...\n\n{}", head, left_out, tail);
  return {std::move(excerpt), true, ".varnel/logs/" + name};
}

// The phrases are in lower case because the text is lowered first, which is how an upper-case
// EADDRINUSE is found.
bool is_port_in_use_error(std::string_view text) {
  auto lower = ascii_lower(text);
  return text::any_of(lower, {"eaddrinuse", "address already in use", "port already in use"});
}

// True only when the goal names a web or local app and also asks for a change: "Fix the HTML page"
// passes, "Describe the HTML page" does not. The space in "build " keeps "building" from matching.
bool is_local_app_review(std::string_view goal) {
  auto lower = ascii_lower(goal);
  if (!text::any_of(lower, {"html", ".js", "javascript", "local app", "本地应用"})) return false;
  return text::any_of(lower, {"fix", "修复", "implement", "实现", "refactor", "重构", "add feature", "新增", "添加功能",
                              "bug", "migrate", "migration", "build ", "compile"});
}

}  // namespace varnel::sandbox
