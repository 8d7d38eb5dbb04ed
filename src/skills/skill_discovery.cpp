/*
 * Turns Markdown files on disk into DiscoveredSkill records by two routes. For SKILL.md files,
 * discover_skills collects paths with a recursive walk, splits each text into front matter and
 * body, and merges the results by name, root after root. For built-in skills, load_builtin_skills
 * lists a single platform folder without descending and takes name and description from the
 * Markdown itself. On both routes a file that cannot be read as UTF-8 is skipped without a report,
 * and no results are kept between calls.
 */
#include "skills/skill_discovery.hpp"

#include <algorithm>
#include <set>

#include "core/utf8.hpp"
#include "platform/app_handle.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "platform/workspace_files.hpp"

#ifndef VARNEL_SOURCE_SKILLS_DIR
// Used only when the build sets no folder; being relative, it resolves against the process's
// current directory.
#define VARNEL_SOURCE_SKILLS_DIR "skills"
#endif

namespace varnel::skills {

namespace fs = std::filesystem;

namespace {

// Double quotes go first, then single ones, and the two ends need not match: "'a'" becomes a,
// while '"a"' keeps its double quotes.
std::string_view trim_quotes(std::string_view v) {
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  while (!v.empty() && v.front() == '\'') v.remove_prefix(1);
  while (!v.empty() && v.back() == '\'') v.remove_suffix(1);
  return v;
}

// Passes each line without its \n or \r\n until f returns false. Text that ends in a newline gives
// one more, empty line, so callbacks must accept empty input.
template <class F>
void for_each_line(std::string_view text, F f) {
  std::size_t pos = 0;
  // Equality is allowed so that the empty piece after a final newline is visited; substr accepts a
  // position equal to the size.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!f(line) || nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// A skill is instructions a model reads whole; past this it is no skill written by hand.
constexpr std::size_t kSkillFileCap = std::size_t{4} << 20;

std::optional<std::string> read_utf8(const fs::path& p) {
  auto read = platform::read_regular_file(p, kSkillFileCap);
  if (!read || !*read || !utf8::valid(**read)) return std::nullopt;
  return std::move(*read);
}

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void walk(const fs::path& folder, std::set<fs::path>& visited, std::vector<fs::path>& out) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  // Links may lead back to an ancestor; the real path keeps the walk finite.
  fs::path real = fs::canonical(folder, ec);
  if (ec || !visited.insert(real).second) return;
  // Built on the folder as reached, not on its real path, because discover_skills later needs the
  // workspace as a prefix to form the relative path.
  fs::path own = folder / "SKILL.md";
  if (fs::status(own, ec).type() != fs::file_type::not_found && !ec) out.push_back(own);
  fs::directory_iterator it(folder, ec), end;
  // A listing error ends this folder's loop only; paths already in out stay, and the callers'
  // loops go on.
  for (; !ec && it != end; it.increment(ec))
    if (is_dir(it->path())) walk(it->path(), visited, out);
}

// Only a leading "~/" means home: with home /home/u, "~/kit" gives /home/u/kit, while "kit" in
// workspace /w gives /w/kit. A home of "." counts as unknown and leaves the rest of the entry
// relative.
fs::path resolve_config_path(const std::string& entry, const std::string& workspace) {
  if (entry.starts_with("~/")) {
    fs::path home = platform::home_dir();
    return home == "." ? fs::path(entry.substr(2)) : home / entry.substr(2);
  }
  if (fs::path(entry).is_absolute()) return entry;
  return fs::path(workspace) / entry;
}

// The whole stem comes first, then its parts of at least 3 bytes: "git_pr-review" gives
// "git_pr-review", "git" and "review", with "pr" too short.
std::vector<std::string> stem_triggers(std::string_view stem) {
  std::vector<std::string> out{std::string(stem)};
  std::size_t pos = 0;
  while (pos <= stem.size()) {
    std::size_t sep = stem.find_first_of("_-", pos);
    std::string_view part = stem.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
    if (part.size() >= 3) out.emplace_back(part);
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return out;
}

bool is_readme(std::string_view stem) {
  if (stem.size() != 6) return false;
  std::string lower(stem);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "readme";
}

}  // namespace

std::string_view builtin_platform_name() {
#ifdef _WIN32
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

fs::path builtin_skills_dir() {
  if (auto recorded = platform::bundled_skills_dir_cell()) return *recorded;
  return fs::path(VARNEL_SOURCE_SKILLS_DIR);
}

std::vector<fs::path> find_skill_files(const fs::path& folder) {
  std::vector<fs::path> out;
  // Fresh for each root, so a folder reachable from two roots is listed for both; discover_skills
  // then settles duplicates by name.
  std::set<fs::path> visited;
  walk(folder, visited, out);
  return out;
}

DiscoveredSkill parse_skill_text(std::string_view text, const fs::path& path) {
  DiscoveredSkill s;
  std::string_view body = text;
  std::optional<std::string> name;
  if (text.starts_with("---")) {
    // The search starts at the newline that may directly follow the opening dashes, so an empty
    // front matter closes too. Without a closing line the whole text stays the body.
    std::size_t close = text.find("\n---", 3);
    if (close != std::string_view::npos) {
      std::string_view fm = text.substr(3, close - 3);
      // Skips the newline and three dashes. For "---\nname: a\n---\nHi", close is 11, the front
      // matter is "\nname: a" and the body starts at 15, just before "\nHi".
      body = text.substr(close + 4);
      for_each_line(fm, [&](std::string_view raw) {
        std::string_view line = utf8::trim(raw);
        if (line.empty() || line.front() == '#') return true;
        // Splits at the first colon only, so a description may contain further colons. Lines
        // without one are ignored, so YAML lists are not understood.
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string_view key = utf8::trim(line.substr(0, colon));
        std::string value(trim_quotes(utf8::trim(line.substr(colon + 1))));
        if (key == "name")
          name = value;
        else if (key == "description")
          s.description = value;
        else if (key == "triggers") {
          // A repeated key replaces the earlier value, as the plain assignments do for name and
          // description.
          s.triggers.clear();
          std::size_t pos = 0;
          while (pos <= value.size()) {
            std::size_t comma = value.find(',', pos);
            auto piece = utf8::trim(
                std::string_view(value).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (!piece.empty()) s.triggers.emplace_back(piece);
            if (comma == std::string::npos) break;
            pos = comma + 1;
          }
        }
        return true;
      });
    }
  }
  while (body.starts_with('\n')) body.remove_prefix(1);
  s.content = std::string(body);
  if (name)
    s.name = std::move(*name);
  else if (auto folder = path.parent_path().filename().string(); !folder.empty() && utf8::valid(folder))
    s.name = folder;
  else
    s.name = "unnamed";
  s.path = path;
  // The only disk access in this function; the text itself may have come from any reader.
  if (path.has_parent_path() && is_dir(path.parent_path() / "scripts")) {
    s.scripts_dir = path.parent_path() / "scripts";
    s.has_scripts = true;
  }
  return s;
}

std::optional<DiscoveredSkill> parse_skill_front_matter(const fs::path& path) {
  auto text = read_utf8(path);
  if (!text) return std::nullopt;
  return parse_skill_text(*text, path);
}

std::vector<DiscoveredSkill> discover_skills(const std::optional<std::string>& workspace,
                                             const std::vector<std::string>& config_paths) {
  std::vector<DiscoveredSkill> out;
  // Holds the name of every skill in out; each path that appends must also insert here, or a later
  // root could add a duplicate.
  std::set<std::string> taken;
  auto keep_first = [&](const fs::path& root) {
    for (const auto& file : find_skill_files(root)) {
      auto s = parse_skill_front_matter(file);
      if (!s || !taken.insert(s->name).second) continue;
      out.push_back(std::move(*s));
    }
  };
  if (platform::home_dir() != ".") keep_first(platform::data_dir() / "skills");
  if (!workspace) return out;
  for (const auto& file : find_skill_files(fs::path(*workspace) / ".varnel" / "skills")) {
    // The workspace's own skills are read beneath it with no link followed at any step.
    auto text = platform::read_workspace_file(*workspace, file.lexically_relative(*workspace).generic_string());
    if (!text || !*text || !utf8::valid(**text)) continue;
    auto s = parse_skill_text(**text, file);
    // The replacement is appended, so order changes: per-user a, b and a workspace a give b, a.
    // Among workspace files sharing a name, the last one read wins.
    std::erase_if(out, [&](const DiscoveredSkill& o) { return o.name == s.name; });
    taken.insert(s.name);
    out.push_back(std::move(s));
  }
  // Runs last, so these skills only fill names still free, and an earlier entry beats a later one.
  for (const auto& entry : config_paths) keep_first(resolve_config_path(entry, *workspace));
  return out;
}

std::optional<DiscoveredSkill> parse_builtin_skill(std::string_view stem, std::string_view text) {
  if (utf8::trim(text).empty()) return std::nullopt;
  DiscoveredSkill s;
  s.name = std::string(stem);
  std::optional<std::string> description;
  // For stem "git" and text "# Git helper", a blank line, "Runs git.", the name becomes "Git
  // helper" and the description "Runs git.", where the scan stops.
  for_each_line(text, [&](std::string_view raw) {
    std::string_view line = utf8::trim(raw);
    if (line.starts_with("# ")) {
      s.name = std::string(utf8::trim(line.substr(2)));
      return true;
    }
    bool skipped = line.empty() || line.starts_with('#') || line.starts_with("```");
    if (!skipped && !description) description = std::string(utf8::take(line, 160));
    // While the name still equals the stem, reading continues past the description in search of a
    // "# " heading.
    return !(description && s.name != stem);
  });
  s.description = description ? *description : "Bundled " + std::string(stem) + " skill";
  s.triggers = stem_triggers(stem);
  s.content = std::string(text);
  return s;
}

std::vector<DiscoveredSkill> load_builtin_skills() {
  std::vector<DiscoveredSkill> out;
  fs::path dir = builtin_skills_dir() / builtin_platform_name();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".md") continue;
    std::string stem = p.stem().string();
    // The stem flows into name, description and triggers, which must stay UTF-8. An empty one
    // keeps the file loadable, and a heading can still name it.
    if (!utf8::valid(stem)) stem.clear();
    if (is_readme(stem)) continue;
    auto text = read_utf8(p);
    if (!text) continue;
    if (auto s = parse_builtin_skill(stem, *text)) {
      s->path = p;
      out.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace varnel::skills
