/*
 * Prints a folder as an indented tree. The tool function checks the path and writes the heading,
 * then a recursive walk appends one line per entry to a shared text while counting entries; last
 * come the notes about cut output.
 */
#include "tools/list_directory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/utf8.hpp"
#include "tools/tool_paths.hpp"
#include "tools/args.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxEntries = 200;
constexpr std::size_t kMaxBytes = 8000;

// Matches whole names, so "build" is left out but "builds" is not; a leading dot is enough by
// itself.
bool skipped(const std::string& n) {
  return n.starts_with('.') || n == "dist" || n == "build" || n == "target" || n == "__pycache__" ||
         n == "node_modules";
}

// count and out are shared by all levels of the recursion, so the entry limit holds for the whole
// tree and not per folder.
struct Walk {
  std::uint64_t levels;
  std::size_t count = 0;
  std::string out{};

  // depth is 0 for the entries of the starting folder. A folder on the last level still gets its
  // line and item count, but is not entered.
  Status level(const fs::path& dir, std::uint64_t depth) {
    if (depth >= levels || count >= kMaxEntries) return {};
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return fail(fmt::format("Cannot read directory: {}", ec.message()));
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(*it);
    }
    // The file system returns entries in no fixed order; sorting makes the listing repeatable and
    // settles which names fit under the limit.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    std::string indent(2 * (depth + 1), ' ');
    for (const auto& e : entries) {
      if (count >= kMaxEntries) break;
      std::string name = utf8::lossy(e.path().filename().string());
      if (skipped(name) || hidden_from_tools(e.path().string())) continue;
      std::error_code tec;
      // A link to a folder is listed like a file and not entered, so links cannot lead the walk
      // round in circles.
      if (e.is_directory(tec) && !e.is_symlink(tec)) {
        std::size_t items = 0;
        std::error_code cec;
        // Counts direct entries without the name filter, so the number can exceed the lines shown
        // beneath.
        for (fs::directory_iterator c(e.path(), cec); !cec && c != fs::directory_iterator(); c.increment(cec)) ++items;
        fmt::format_to(std::back_inserter(out), "{}📂 {} ({} items)\n", indent, name, items);
        ++count;
        VR_CHECK(level(e.path(), depth + 1));
      } else {
        std::error_code sec;
        std::uint64_t size = e.is_regular_file(sec) ? e.file_size(sec) : 0;
        // On failure file_size returns the largest possible number, which must not be printed.
        if (sec) size = 0;
        fmt::format_to(std::back_inserter(out), "{}📄 {} ({})\n", indent, name, human_size(size));
        ++count;
      }
    }
    return {};
  }
};

}  // namespace

// The limits are exclusive: 1000 gives "1000B", 1500 gives "1.5KB" and 1000000 still gives
// "1000.0KB".
std::string human_size(std::uint64_t b) {
  if (b > 1000000) return fmt::format("{:.1f}MB", static_cast<double>(b) / 1000000.0);
  if (b > 1000) return fmt::format("{:.1f}KB", static_cast<double>(b) / 1000.0);
  return fmt::format("{}B", b);
}

ToolResult list_directory_tool(const std::string& path, std::optional<std::uint64_t> max_depth) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return fail(fmt::format("Path not found: {}", path));
  if (!fs::is_directory(st)) return fail(fmt::format("Not a directory: {}", path));
  // Two levels by default and three at most; 0 leaves just the heading.
  Walk w{max_depth ? std::min<std::uint64_t>(*max_depth, 3) : 2};
  w.out = fmt::format("📁 {}\n", path);
  VR_CHECK(w.level(path, 0));
  if (w.count >= kMaxEntries)
    fmt::format_to(std::back_inserter(w.out),
                   "\n⚠️ Output truncated at {} entries. Use max_depth=1 or a more specific path.\n", kMaxEntries);
  if (w.out.size() > kMaxBytes) {
    // Cuts at a character boundary at or below the limit, so no UTF-8 sequence is split. This can
    // remove the entry-limit note added above.
    w.out.resize(utf8::floor_boundary(w.out, kMaxBytes));
    w.out += "\n\n⚠️ Output truncated (>8KB). Use a more specific path or max_depth=1.\n";
  }
  // A member of a local object is not moved implicitly, so without std::move the text would be
  // copied.
  return std::move(w.out);
}

namespace {

struct ListDirectoryArgs {
  std::optional<ToolPath> path;
  std::optional<std::uint64_t> max_depth;
};
VARNEL_RECORD(ListDirectoryArgs, field("path", &T::path), field("max_depth", &T::max_depth))

}  // namespace

BuiltinTool list_directory_entry() {
  return {"list_directory", [](const ToolEnv&, const ToolArgs& c) -> protocol::ToolOutcome {
            const auto a = c.record<ListDirectoryArgs>();
            VR_TOOL_TRY(folder, folder_of(a.path, c.ws));
            return outcome(list_directory_tool(folder, a.max_depth));
          }};
}

}  // namespace varnel::tools
