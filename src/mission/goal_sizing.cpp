/*
 * Sizes a goal by testing its wording first and the workspace's contents last, and builds the
 * rules text from the workspace's AGENTS files. The tier check returns at the first failing test,
 * so the recursive folder walk runs just for goals whose words already qualify. The rules loader
 * caps each file on its own and then checks the joined block. Nothing is kept between calls.
 */
#include "mission/goal_sizing.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "context/intent.hpp"
#include "core/utf8.hpp"
#include "platform/workspace_files.hpp"

namespace varnel::mission {

namespace fs = std::filesystem;

// Compares the ending exactly, so "main.cpp" matches while "MAIN.CPP" does not.
bool is_source_code_file(std::string_view path) {
  for (std::string_view end : {".rs", ".ts", ".tsx", ".js", ".jsx", ".py", ".go", ".java", ".rb", ".php", ".c", ".cpp",
                               ".h", ".vue", ".svelte"})
    if (path.ends_with(end)) return true;
  return false;
}

bool workspace_has_source_code(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened counts as holding no source, so the parent's walk carries on
  // with its next entry.
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const auto& entry = *it;
    std::error_code sec;
    // Looks at the link itself; a plain status call would follow it and make a linked folder look
    // like a real one.
    const auto st = entry.symlink_status(sec);
    if (sec) continue;
    if (fs::is_symlink(st)) {
      // A link to a file still counts; a linked folder is not entered.
      std::error_code tec;
      if (fs::is_directory(entry.path(), tec)) continue;
    } else if (fs::is_directory(st)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with('.') || name == "target" || name == "node_modules") continue;
      if (workspace_has_source_code(entry.path())) return true;
      continue;
    }
    if (is_source_code_file(entry.path().string())) return true;
  }
  return false;
}

bool classify_goal_tier(std::string_view goal, std::string_view workspace, const protocol::ToolTable& tools) {
  if (context::is_chat_only_request(goal)) return false;
  if (workspace.empty()) return false;
  const auto trimmed = utf8::trim(goal);
  if (utf8::count(trimmed) < 12) return false;
  std::string lowered(trimmed);
  // Lowers ASCII letters alone, which leaves the bytes of multi-byte characters intact for the
  // Chinese phrases below.
  for (auto& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // One hit anywhere in the goal marks it as small: "reformat the parser" matches through "format
  // ".
  for (std::string_view phrase :
       {"fix typo", "rename ", "change line", "改一行", "错别字", "format ", "typo", "fix lint"})
    if (lowered.find(phrase) != std::string::npos) return false;
  // The walk of the folder last: the goal's own words settle most goals.
  return context::has_complex_goal_keyword(goal, tools) && workspace_has_source_code(fs::path(std::string(workspace)));
}

std::optional<std::string> read_trimmed_capped(const fs::path& root, std::string_view name) {
  auto read = platform::read_workspace_file(root, name);
  // The read has two layers, a failed read outside and an empty optional inside; both end as
  // nothing.
  if (!read || !*read) return std::nullopt;
  const std::string& text = **read;
  if (!utf8::valid(text)) return std::nullopt;
  const auto t = utf8::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(utf8::take(t, 2000));
}

std::string load_agents_rules(std::string_view workspace) {
  if (workspace.empty()) return {};
  const fs::path root{std::string(workspace)};
  std::vector<std::string> blocks;
  for (const char* name : {"AGENTS.md", "AGENTS.override.md"})
    if (auto t = read_trimmed_capped(root, name))
      blocks.push_back(fmt::format("── {} (workspace root) ──\n{}", name, *t));
  if (auto t = read_trimmed_capped(root, ".varnel/AGENTS.md"))
    blocks.push_back(fmt::format("── {} ──\n{}", ".varnel/AGENTS.md", *t));
  if (blocks.empty()) return {};
  std::string out =
      "[PROJECT AGENTS RULES — root only, read-only conventions]\n"
      "Priority: platform safety > user request > AGENTS rules > agent soul > MEMORY/ARCHITECTURE.\n"
      "These are project conventions for this workspace. They are NOT proof the current task is done,\n"
      "and must NOT be copied into MEMORY.md.\n\n";
  // The blank line goes before each block except the first.
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  if (out.size() > 4000) out = std::string(utf8::take(out, 4000)) + "\n…(AGENTS truncated)\n";
  return out;
}

}  // namespace varnel::mission
