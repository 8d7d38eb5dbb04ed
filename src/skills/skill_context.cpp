/*
 * Builds the skills text for a goal. If the agent has skills bound to it, they are all rendered
 * and nothing else is considered. Otherwise table rows enter by file pattern or by score against
 * the goal's words, followed by skills discovered in the workspace and the built-in ones, less
 * those that share a table row's name. Rows are copied out under the store's lock and rendered
 * after its release, because rendering can run shell commands.
 */
#include "skills/skill_context.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "store/db_state.hpp"
#include "store/skills.hpp"

namespace varnel::skills {

namespace fs = std::filesystem;

namespace {

using store::SkillRow;

std::string lower(std::string_view s) { return utf8::to_lower(s); }

// Counts words found anywhere in the text, also inside longer ones: "form" counts in "format". The
// text must already be lower case, as the words are. A word that stands twice in words counts
// twice.
std::size_t score_of(const std::string& match_text, const std::vector<std::string>& words) {
  std::size_t n = 0;
  for (const auto& w : words)
    if (match_text.find(w) != std::string::npos) ++n;
  return n;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Blank pieces are dropped: "*.ts, ,main.py" split at the comma gives "*.ts" and "main.py".
std::vector<std::string> split_trimmed(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t at = text.find(sep, pos);
    auto piece = utf8::trim(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    pos = at + 1;
  }
  return out;
}

// "*.ts" loses its star but keeps the dot, so "app.ts" matches and "charts" does not. Other
// patterns must equal the name exactly; names come without folders, so a pattern with a slash
// never matches.
bool pattern_matches(const std::string& pattern, const std::string& file) {
  if (pattern.starts_with("*.")) return file.ends_with(std::string_view(pattern).substr(1));
  return pattern == file;
}

// Every outcome becomes text for the section, failures as a bracketed note, so one bad snippet
// does not cost the skill its place. The exit status is not looked at: a command that ends with an
// error still gives its standard output.
std::string snippet_output(const std::string& command, const SnippetOptions& options) {
  platform::RunOptions run;
  run.time_limit = options.timeouts.snippet;
  run.token = options.token;
  run.stdout_cap = 64 * 1024;
  run.stderr_cap = 4 * 1024;
  auto r = platform::run_process(platform::Command::program({"sh", "-c", command}), run);
  if (!r) return fmt::format("[command failed: {}]", command);
  // A command cut short gives no output the prompt could trust as complete.
  if (r->cancelled) return fmt::format("[command cancelled: {}]", command);
  if (r->timed_out) return fmt::format("[command timed out: {}]", command);
  std::string text(utf8::trim(utf8::lossy(r->stdout_text)));
  if (text.empty()) return "[no output]";
  if (text.size() <= 500) return text;
  // Cuts between characters: if a three-byte character covers bytes 499 to 501, the text ends at
  // 499 bytes. This needs the valid UTF-8 that lossy has made.
  text.resize(utf8::floor_boundary(text, 500));
  return text + "\\n[...truncated]";
}

// The limit of ten counts the names kept; empty ones and those with invalid UTF-8 are passed over
// without using it up.
std::vector<std::string> recent_file_names(const ContextSources& src) {
  std::vector<std::string> out;
  if (!src.recent_files) return out;
  for (const auto& p : src.recent_files()) {
    if (out.size() == 10) break;
    std::string name = fs::path(p).filename().string();
    if (!name.empty() && utf8::valid(name)) out.push_back(std::move(name));
  }
  return out;
}

// The two queries under one hold of the lock; the rendering runs after it is released.
struct Rows {
  std::vector<SkillRow> bound, all;
};

// Fills at most one of the two lists: bound rows if the agent has some, else the whole table. A
// failed lock or query is not reported but leaves the lists empty, so the context is built without
// table rows.
Rows read_rows(std::optional<std::int64_t> agent_id, const store::DbState& db) {
  Rows rows;
  auto g = db.lock(store::kDbLockFailed);
  if (!g) return rows;
  if (agent_id) {
    auto bound = store::agent_skill_rows(g->conn(), *agent_id);
    if (bound && !bound->empty()) {
      rows.bound = std::move(*bound);
      return rows;
    }
  }
  auto all = store::skill_rows(g->conn());
  if (all) rows.all = std::move(*all);
  return rows;
}

// Commands inside an imported skill came with a download, so they are shown but not run.
std::string row_section(const SkillRow& r, const SnippetOptions& options) {
  return render_skill_section(r.name, r.description, r.content, r.executable, options, !r.imported);
}

// skills is a copy because it is pruned here. row_names covers the whole table, so a row hides a
// discovered skill of the same name even when the row itself was not chosen. Each call adds one
// block of at most three skills.
void append_discovered(std::vector<DiscoveredSkill> skills, const std::set<std::string>& row_names,
                       std::string_view goal, std::vector<std::string>& parts) {
  std::erase_if(skills, [&](const DiscoveredSkill& s) { return row_names.contains(s.name); });
  if (skills.empty()) return;
  if (auto text = select_relevant_skills(skills, goal); !text.empty()) parts.push_back(std::move(text));
}

}  // namespace

// "Fix the PDF export" gives just "export", as the other words have three bytes. Words are split
// at white space alone, so punctuation stays attached, and repeated words are kept.
std::vector<std::string> goal_words(std::string_view goal) {
  std::vector<std::string> out;
  std::string g = lower(goal);
  std::size_t pos = 0;
  while (pos < g.size() && out.size() < 10) {
    std::size_t start = pos;
    while (start < g.size()) {
      // Decoding moves a copy, so a character that ends the run is left for the next step.
      std::size_t next = start;
      if (!utf8::is_whitespace(utf8::decode(g, next))) break;
      start = next;
    }
    std::size_t end = start;
    while (end < g.size()) {
      std::size_t next = end;
      if (utf8::is_whitespace(utf8::decode(g, next))) break;
      end = next;
    }
    if (end - start > 3) out.push_back(g.substr(start, end - start));
    pos = end;
    if (start == end) break;
  }
  return out;
}

std::string render_skill_section(std::string_view name, std::string_view description, std::string_view content,
                                 bool executable, const SnippetOptions& options, bool run_snippets) {
  // The content of an executable skill is neither shown nor searched for snippets, whatever
  // run_snippets says.
  if (executable)
    return fmt::format("### Skill: {} (executable)\n{}\n→ To use: call `use_skill` with skill_name=\"{}\"", name,
                       description, name);
  std::string out;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t bang = content.find("!`", pos);
    if (bang == std::string_view::npos) break;
    std::size_t close = content.find('`', bang + 2);
    // An opening without a closing backtick ends the search; the rest is appended below as plain
    // text.
    if (close == std::string_view::npos) break;
    if (close == bang + 2) {  // "!``" holds no command
      // Copies up to and including the "!" and goes on behind it, so the loop moves forward and
      // the backticks remain in the text.
      out.append(content.substr(pos, bang + 1 - pos));
      pos = bang + 1;
      continue;
    }
    out.append(content.substr(pos, bang - pos));
    // "On !`git branch` now" keeps "On " and " now" around the command's output. Output goes to
    // out while the search stays in content, so a snippet printed by a command is not run.
    std::string command(content.substr(bang + 2, close - bang - 2));
    if (run_snippets)
      out += snippet_output(command, options);
    else
      out += std::string(content.substr(bang, close + 1 - bang)) + " [not run: imported skill]";
    pos = close + 1;
  }
  out.append(content.substr(std::min(pos, content.size())));
  return fmt::format("### Skill: {}\n{}", name, out);
}

std::string select_relevant_skills(const std::vector<DiscoveredSkill>& skills, std::string_view goal) {
  if (skills.empty()) return {};
  auto words = goal_words(goal);
  std::string lgoal = lower(goal);
  std::vector<std::pair<std::size_t, const DiscoveredSkill*>> scored;
  for (const auto& s : skills) {
    std::string match = lower(s.name + " " + s.description + " " + join(s.triggers, " "));
    // A trigger found in the goal adds 3, once per skill. For the goal "make slides", a skill
    // named slides with that trigger scores 1 for the word and 3 for the trigger, 4 in all.
    std::size_t score = score_of(match, words);
    for (const auto& t : s.triggers)
      if (lgoal.find(lower(t)) != std::string::npos) {
        score += 3;
        break;
      }
    // Points into the caller's vector, which must stay unchanged until the sections are built.
    if (score > 0) scored.emplace_back(score, &s);
  }
  // Stable, so skills with equal scores keep the order they came in.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> sections;
  for (std::size_t i = 0; i < scored.size() && i < 3; ++i) {
    const DiscoveredSkill& s = *scored[i].second;
    // Content goes in as it stands: discovered skills do not pass through render_skill_section, so
    // their snippets are not run.
    sections.push_back(s.has_scripts ? fmt::format("### Skill: {} (executable)\n{}\n→ To use: call `use_skill` with "
                                                   "skill_name=\"{}\"",
                                                   s.name, s.description, s.name)
                                     : fmt::format("### Skill: {}\n{}", s.name, s.content));
  }
  return join(sections, kBlockSeparator);
}

std::string build_skills_context(std::optional<std::int64_t> agent_id, std::string_view goal,
                                 const std::optional<std::string>& workspace, const store::DbState& db,
                                 const SnippetOptions& options) {
  Rows rows = read_rows(agent_id, db);
  // A bound skill was chosen for the agent, so neither the goal nor the limit of three applies.
  if (!rows.bound.empty()) {
    std::vector<std::string> parts;
    parts.reserve(rows.bound.size());
    for (const auto& r : rows.bound) parts.push_back(row_section(r, options));
    return join(parts, kBlockSeparator);
  }
  // Built-in skills alone do not make a context: they are looked at only when the table has rows
  // or a workspace is given.
  if (rows.all.empty() && !workspace) return {};

  std::set<std::string> row_names;
  for (const auto& r : rows.all) row_names.insert(r.name);
  auto files = recent_file_names(options.sources);
  auto words = goal_words(goal);

  std::vector<std::string> parts;
  std::vector<std::pair<std::size_t, const SkillRow*>> candidates;
  for (const auto& r : rows.all) {
    std::size_t score = score_of(lower(r.name + " " + r.description + " " + r.tags), words);
    // Without patterns or recent files the row still has its chance by score. One matching file is
    // enough, and the number of rows taken this way has no limit.
    if (!r.paths.empty() && !files.empty()) {
      auto patterns = split_trimmed(r.paths, ',');
      bool hit = std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
        return std::any_of(files.begin(), files.end(), [&](const std::string& f) { return pattern_matches(p, f); });
      });
      if (hit) {
        parts.push_back(row_section(r, options));
        // A row taken by its path does not compete below, so it uses none of the three places.
        continue;
      }
    }
    if (score > 0) candidates.emplace_back(score, &r);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
    // Rendering waits until the row is chosen, so the snippets of rows left out never run.
    auto section = row_section(*candidates[i].second, options);
    // Compares the rendered text, so two rows with the same section appear once.
    if (std::find(parts.begin(), parts.end(), section) == parts.end()) parts.push_back(std::move(section));
  }
  if (workspace) {
    const auto& src = options.sources;
    auto paths = src.config_paths ? src.config_paths(*workspace) : std::vector<std::string>{};
    append_discovered(discover_skills(workspace, paths), row_names, goal, parts);
  }
  // Compared with the table's names only: a built-in skill named like a workspace skill is not
  // dropped here.
  append_discovered(load_builtin_skills(), row_names, goal, parts);
  return join(parts, kBlockSeparator);
}

}  // namespace varnel::skills
