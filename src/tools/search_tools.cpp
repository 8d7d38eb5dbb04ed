/*
 * Lists files by glob and searches text by running a program and shaping what it prints. An entry
 * unpacks the arguments and resolves a folder, have_rg picks the program, run_tool runs it, and
 * stopped_text turns a cancel or time-out into a failure before any output is used.
 * drop_hidden_lines then filters the output, so counts and texts cover only what is left. Without
 * rg, glob_files walks the folder in this process through glob_walk and glob_match, while
 * search_files builds a grep command line. The one state kept between calls is the rg answer,
 * guarded by a mutex.
 */
#include "tools/search_tools.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <filesystem>
#include <set>

#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "tools/file_reads.hpp"
#include "tools/tool_paths.hpp"
#include "tools/args.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

// Bounds both the rg listing, which is cut after sorting, and the walk, which stops collecting at
// this many paths.
constexpr std::size_t kGlobCap = 200;

// When started is false only start_error means anything. No exit status is carried: rg and grep
// exit with 1 when nothing matches, and the callers go by empty output instead.
struct Ran {
  bool started = false;
  std::string start_error;
  std::string out;
  bool timed_out = false;
  bool cancelled = false;
};

Ran run_tool(std::vector<std::string> argv, std::chrono::seconds limit) {
  platform::RunOptions o;
  o.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  o.stderr_cap = 64 * 1024;
  // 64 * 1024 * 1024 is 67,108,864 bytes for listings and matches, against 65,536 for error
  // output, which Ran does not pass on.
  o.stdout_cap = 64 * 1024 * 1024;
  o.timeouts.term_grace = std::chrono::milliseconds(0);
  Ran ran;
  auto r = platform::run_process(platform::Command::program(std::move(argv)), o);
  if (!r) {
    ran.start_error = r.error();
    return ran;
  }
  ran.started = true;
  ran.timed_out = r->timed_out;
  ran.cancelled = r->cancelled;
  // File names and matched lines may hold bytes that are not UTF-8; the lossy conversion gives
  // later steps valid text.
  ran.out = utf8::lossy(r->stdout_text);
  return ran;
}

// Asked once per search path (PATH): a probe per call costs a spawn each search. A probe
// that was cancelled or ran out of time answers for this call only.
bool have_rg(const ToolLimits& limits) {
  static std::mutex mu;
  static std::optional<std::pair<std::string, bool>> known;  // PATH, answer
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  {
    // The lock covers only the lookup and is released before the probe, so a slow probe does not
    // hold up other threads. Two threads may therefore both probe, and the later one's answer
    // stays.
    std::lock_guard lock(mu);
    if (known && known->first == path) return known->second;
  }
  Ran r = run_tool({"rg", "--version"}, limits.probe);
  // Both flags are set only after started became true, so this answers true without storing it.
  if (r.cancelled || r.timed_out) return r.started;
  std::lock_guard lock(mu);
  // emplace replaces an answer stored for another PATH; a single pair is remembered.
  known.emplace(std::move(path), r.started);
  return r.started;
}

// Cancellation is tested first, so a run with both flags set is reported as cancelled. nullopt
// means the output may be used.
std::optional<std::string> stopped_text(const Ran& r, const char* what, const ToolLimits& limits) {
  if (r.cancelled) return fmt::format("{}: CANCELLED", what);
  if (r.timed_out) return fmt::format("{}: no answer within {}s; the search was stopped.", what, limits.search.count());
  return std::nullopt;
}

// A final newline adds no empty line, but a blank line in the middle is kept: "a\r\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto lf = s.find('\n', pos);
    std::string line = s.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (lf == std::string::npos) break;
    pos = lf + 1;
  }
  return out;
}

// Compared with the bare name of each entry at any depth, before it is known to be a folder, so a
// plain file called "build" is skipped too.
bool walk_skipped(const std::string& n) {
  return n == ".git" || n == "dist" || n == ".venv" || n == "build" || n == "target" || n == "node_modules" ||
         n == ".varnel";
}

// The slash counts as wild here, which limits the shortcuts in glob_match to patterns whose
// remainder is a single name part.
bool has_wild(std::string_view s) { return s.find_first_of("*?/") != std::string_view::npos; }

// Appends matches depth first in directory order, unsorted. The cap is tested on entry and before
// each item, so a full list unwinds the whole recursion.
void walk(const fs::path& folder, const fs::path& root, std::string_view pattern, std::vector<std::string>& out,
          std::set<fs::path>& seen) {
  if (out.size() >= kGlobCap) return;
  std::error_code ec;
  // Links to folders are followed; remembering real paths keeps a link cycle finite.
  fs::path real = fs::canonical(folder, ec);
  // A folder whose real path cannot be found, or was visited already, is passed over silently; a
  // second link to the same folder adds nothing.
  if (ec || !seen.insert(real).second) return;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (out.size() >= kGlobCap) return;
    std::string name = it->path().filename().string();
    if (walk_skipped(name)) continue;
    fs::path p = folder / name;
    std::error_code tec;
    if (fs::is_directory(p, tec)) {
      walk(p, root, pattern, out, seen);
      continue;
    }
    if (hidden_from_tools(p.string())) continue;
    std::string rel = p.lexically_relative(root).string();
    // A path that cannot be expressed below root is matched in full instead.
    if (rel.empty() || rel.starts_with("..")) rel = p.string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (glob_match(pattern, rel) || glob_match(pattern, name)) out.push_back(p.string());
  }
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  while (path.starts_with("./")) path.remove_prefix(2);
  if (pattern.starts_with("**/") && !has_wild(pattern.substr(3))) return path.ends_with(pattern.substr(3));
  for (std::string_view pre : {std::string_view("**/*."), std::string_view("*.")}) {
    if (pattern.starts_with(pre) && !has_wild(pattern.substr(pre.size()))) {
      std::string want = "." + std::string(pattern.substr(pre.size()));
      return path.ends_with(want);
    }
  }
  std::string simple(pattern);
  for (std::string_view cut : {std::string_view("**/"), std::string_view("**")}) {
    for (auto at = simple.find(cut); at != std::string::npos; at = simple.find(cut)) simple.erase(at, cut.size());
  }
  if (simple.find_first_of("*?") != std::string::npos) {
    auto star = simple.find('*');
    if (star != std::string::npos && simple.find('*', star + 1) == std::string::npos) {
      std::string_view a(simple.data(), star), b(simple.data() + star + 1, simple.size() - star - 1);
      if (b.empty()) return path.find(a) != std::string_view::npos;
      if (a.empty()) return path.ends_with(b);
    }
  }
  // A pattern without wildcards matches anywhere in the path, so "util" matches "src/utils.cpp".
  // An empty pattern would match everything; glob_files_tool refuses it beforehand.
  return path.find(pattern) != std::string_view::npos;
}

// Each call starts with a fresh set of visited folders. Paths already in out count towards the
// cap.
void glob_walk(const std::string& folder, const std::string& root, std::string_view pattern,
               std::vector<std::string>& out) {
  std::set<fs::path> seen;
  walk(folder, root, pattern, out, seen);
}

ToolResult glob_files_tool(const std::string& raw_pattern, const std::string& search_path, const ToolLimits& limits) {
  std::error_code ec;
  auto st = fs::status(search_path, ec);
  if (ec || !fs::exists(st)) return fail(fmt::format("Path not found: {}", search_path));
  std::string pattern(utf8::trim(raw_pattern));
  if (pattern.empty()) return fail("Missing glob pattern (e.g. **/*.rs)");
  std::vector<std::string> lines;
  std::string suffix;
  std::size_t total = 0;
  if (have_rg(limits)) {
    // In rg a later glob overrides an earlier one, so the exclusions must follow the caller's
    // pattern. The "--" keeps a path with a leading dash from being read as an option.
    Ran r = run_tool({"rg", "--files", "--color", "never", "--glob", pattern, "--glob", "!**/.git/**", "--glob",
                      "!**/node_modules/**", "--glob", "!**/target/**", "--glob", "!**/.varnel/**", "--", search_path},
                     limits.search);
    if (!r.started) return fail(fmt::format("glob_files failed: {}", r.start_error));
    if (auto t = stopped_text(r, "glob_files failed", limits)) return fail(*t);
    lines = split_lines(drop_hidden_lines(r.out, search_path));
    // Sorting comes before the cut, since rg lists in no fixed order and the 200 paths kept would
    // otherwise vary between runs.
    std::sort(lines.begin(), lines.end());
    // Taken before the cut: with 350 matches the text says 350 found and that the first 200 are
    // shown.
    total = lines.size();
    if (lines.size() > kGlobCap) {
      lines.resize(kGlobCap);
      suffix = fmt::format(" (showing first {})", kGlobCap);
    }
  } else {
    glob_walk(search_path, search_path, pattern, lines);
    std::sort(lines.begin(), lines.end());
    total = lines.size();
  }
  if (lines.empty()) return fmt::format("No files matched glob '{}' under {}", pattern, search_path);
  return spill_large_tool_output(fmt::format("Found {} file(s) matching '{}' under {}{}:\n\n{}", total, pattern,
                                             search_path, suffix, fmt::join(lines, "\n")));
}

ToolResult search_files_tool(const std::string& query, const std::string& search_path, bool is_regex,
                             const ToolLimits& limits) {
  std::vector<std::string> argv;
  if (have_rg(limits)) {
    // The limit of 50 matching lines applies to each file, not to the whole search; grep gets the
    // same limit below.
    argv = {"rg", "--line-number", "--max-count", "50", "--color", "never"};
    if (!is_regex) argv.push_back("--fixed-strings");
  } else {
    argv = {"grep", "-rn", "--max-count=50"};
    argv.push_back(is_regex ? "-E" : "-F");
  }
  // Everything after "--" is an operand, so a query such as "-v" is searched for rather than
  // obeyed.
  argv.insert(argv.end(), {"--", query, search_path});
  Ran r = run_tool(std::move(argv), limits.search);
  if (!r.started) return fail(fmt::format("Search failed: {}", r.start_error));
  if (auto t = stopped_text(r, "Search failed", limits)) return fail(*t);
  r.out = drop_hidden_lines(r.out, search_path);
  if (r.out.empty()) return fmt::format("No matches found for '{}' in {}", query, search_path);
  std::size_t n = count_lines(r.out);
  return spill_large_tool_output(fmt::format("Found {} matches for '{}' in {}:\n\n{}", n, query, search_path, r.out));
}

namespace {

struct GlobFilesArgs {
  std::optional<std::string> pattern;
  std::optional<ToolPath> search_path;
};
VARNEL_RECORD(GlobFilesArgs, field("pattern", &T::pattern), field("search_path", &T::search_path))

struct SearchFilesArgs {
  std::optional<std::string> query;
  std::optional<ToolPath> search_path;
  // False selects a literal search: --fixed-strings for rg, -F for grep.
  bool is_regex = false;
};
VARNEL_RECORD(SearchFilesArgs, field("query", &T::query), field("search_path", &T::search_path),
              field("is_regex", &T::is_regex))

}  // namespace

BuiltinTool glob_files_entry() {
  return {"glob_files", [](const ToolEnv& env, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<GlobFilesArgs>();
            VR_TOOL_TRY(pattern, required<&GlobFilesArgs::pattern>(a));
            VR_TOOL_TRY(folder, folder_of(a.search_path, c.ws));
            return outcome(glob_files_tool(pattern, folder, env.limits));
          }};
}

BuiltinTool search_files_entry() {
  return {"search_files", [](const ToolEnv& env, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<SearchFilesArgs>();
            VR_TOOL_TRY(query, required<&SearchFilesArgs::query>(a));
            VR_TOOL_TRY(folder, folder_of(a.search_path, c.ws));
            return outcome(search_files_tool(query, folder, a.is_regex, env.limits));
          }};
}

}  // namespace varnel::tools
